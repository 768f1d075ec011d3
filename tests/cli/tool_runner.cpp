// Subprocesses through the shell, with every argument quoted.
#include "tool_runner.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mixfit_cli_test {
namespace {

// Inside single quotes the shell takes every character literally except the quote itself, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty
// argument still arrives, as ''.
std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// out_path empty: standard output is read back into the result.
ToolRun run_command(const std::string &program, const std::vector<std::string> &args,
                    const std::filesystem::path &dir, const std::string &input,
                    const std::string &setup = "", const std::string &out_path = "") {
  const std::filesystem::path in = dir / ".stdin", out = dir / ".stdout", err = dir / ".stderr";
  std::ofstream(in) << input;
  std::string command = "cd " + quoted(dir.string()) + " && " + setup + quoted(program);
  for (const std::string &a : args) command += " " + quoted(a);
  // The redirections bind to the program alone, so output of `setup` is not captured. They are
  // opened after the cd, which puts a relative out_path inside the folder.
  command += " <" + quoted(in.string()) + " >" + quoted(out_path.empty() ? out.string() : out_path) + " 2>" +
             quoted(err.string());
  const int status = std::system(command.c_str());
  // A program the shell cannot find does not throw; it comes back as exit code 127.
  if (status == -1 || !WIFEXITED(status)) throw std::runtime_error("cannot run " + command);
  // With out_path set, .stdout is normally never created: read_file then gives an empty string,
  // and the remove below does nothing.
  ToolRun r{WEXITSTATUS(status), read_file(out), read_file(err)};
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace

ScratchFolder::ScratchFolder() {
  // mkdtemp replaces the six X in place, so it needs a writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "mixfit-cli-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path ScratchFolder::write(const std::string &name,
                                           const std::string &content) const {
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // path is returned.
  std::ofstream(root_ / name, std::ios::binary) << content;
  return root_ / name;
}

std::vector<std::string> ScratchFolder::names() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(root_))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ToolRun run_tool(const ScratchFolder &folder, const std::vector<std::string> &args,
                 const std::string &input) {
  return run_command(MIXFIT_TOOL, args, folder.path(""), input);
}

ToolRun run_tool_in_shell(const ScratchFolder &folder, const std::vector<std::string> &args,
                          const std::string &setup, const std::string &out_path) {
  return run_command(MIXFIT_TOOL, args, folder.path(""), "", setup, out_path);
}

ToolRun run_xmllint(const std::vector<std::string> &args) {
  // xmllint runs from this new folder, so file arguments must be absolute paths.
  const ScratchFolder folder;
  return run_command(XMLLINT, args, folder.path(""), "");
}

}  // namespace mixfit_cli_test
