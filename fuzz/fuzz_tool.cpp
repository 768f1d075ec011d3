// libFuzzer target: the mixfit command run in-process on arguments and input
// from the fuzzer. It must return an exit status of 0 to 3; a refusal
// (status 2) prints nothing on standard output, exactly one line on standard
// error, and writes no file.
//
// Input layout: the arguments, each ended by a zero byte, then one more zero
// byte, then what standard input holds (read for the file name "-"). An
// input without the double zero is all arguments. The command runs in a
// scratch folder of its own; arguments with a '/' are skipped, so that it
// reads and writes nothing outside that folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "run_tool.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Invocation {
  std::vector<std::string> args;
  std::string input;
};

Invocation split_input(std::string_view data) {
  Invocation inv;
  const std::size_t end = data.find(std::string_view("\0\0", 2));
  std::string_view args = data.substr(0, end);
  if (end != std::string_view::npos) inv.input = std::string(data.substr(end + 2));
  while (!args.empty()) {
    const std::size_t zero = args.find('\0');
    inv.args.emplace_back(args.substr(0, zero));
    args = zero == std::string_view::npos ? std::string_view() : args.substr(zero + 1);
  }
  return inv;
}

std::filesystem::path scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-tool-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    return std::filesystem::path(pattern);
  }();
  return folder;
}

bool folder_is_empty(const std::filesystem::path &folder) {
  return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

void empty_folder(const std::filesystem::path &folder) {
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    std::filesystem::remove_all(entry.path());
}

// Runs the command with the scratch folder as the working folder.
int run_in_folder(const Invocation &inv, std::ostringstream &out, std::ostringstream &err) {
  std::vector<const char *> argv{"mixfit"};
  for (const std::string &a : inv.args) argv.push_back(a.c_str());
  std::istringstream in(inv.input);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(scratch_folder());
  const int status = mixfit_cli::run_tool(static_cast<int>(argv.size()), argv.data(), {in, out, err});
  std::filesystem::current_path(previous);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Invocation inv = split_input(std::string_view(reinterpret_cast<const char *>(data), size));
  for (const std::string &a : inv.args)
    if (a.find('/') != std::string::npos) return -1;  // not added to the corpus

  std::ostringstream out, err;
  const int status = run_in_folder(inv, out, err);
  require(status >= 0 && status <= 3);
  if (status == 2) {
    const std::string e = err.str();
    require(out.str().empty());
    require(!e.empty() && e.back() == '\n' && e.find('\n') == e.size() - 1);
    require(folder_is_empty(scratch_folder()));
  }
  empty_folder(scratch_folder());
  return 0;
}
