// Runs the mixfit program as a subprocess in a scratch folder of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mixfit_cli_test {

struct ToolRun {
  int exit_code;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  std::filesystem::path path(const std::string &name) const { return root_ / name; }
  std::filesystem::path write(const std::string &name, const std::string &content) const;
  std::vector<std::string> names() const;  // sorted, hidden files included

 private:
  std::filesystem::path root_;
};

std::string read_file(const std::filesystem::path &p);

// Runs the tool with these arguments from the folder, feeding `input` to its
// standard input.
ToolRun run_tool(const ScratchFolder &folder, const std::vector<std::string> &args,
                 const std::string &input = "");

// Runs the tool as above, after the shell commands `setup` (each ended by
// ';'), with standard output sent to out_path (relative to the folder, or
// a device); `out` of the result is empty.
ToolRun run_tool_in_shell(const ScratchFolder &folder, const std::vector<std::string> &args,
                          const std::string &setup, const std::string &out_path);

// Runs xmllint on an XML file; returns its standard output, or the exit code
// and messages as text when it fails.
ToolRun run_xmllint(const std::vector<std::string> &args);

}  // namespace mixfit_cli_test
