// libFuzzer target: the mixfit command run in-process on arguments and input
// from the fuzzer. It must return an exit status of 0 to 3 (an exception
// that escaped would end the run); a refusal (status 2) prints nothing on
// standard output, exactly one line on standard error, and writes no file;
// status 1 (the plot not written, memory exhausted) says why in one line.
//
// Input layout: the arguments, each ended by a zero byte, then one more zero
// byte, then what standard input holds (read for the file name "-"). An
// input without the double zero is all arguments. The command runs in a
// scratch folder of its own; inputs with a '/' in an argument are skipped,
// so that it reads and writes nothing outside that folder, and so are those
// whose --maxiter is not a plain number below 1000: beyond that a fit only
// repeats the same steps, and one that never settles would run for minutes
// under the sanitizers.
#include <unistd.h>

#include <algorithm>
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

bool quick_limit(std::string_view value) {
  if (!value.empty() && value[0] == '-') value.remove_prefix(1);
  return !value.empty() && value.size() <= 3 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Arguments the command may run on here: see the layout above.
bool allowed(const std::vector<std::string> &args) {
  const std::string_view option = "--maxiter";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.find('/') != std::string_view::npos) return false;
    if (a == option && i + 1 < args.size() && !quick_limit(args[i + 1])) return false;
    if (a.substr(0, option.size() + 1) == "--maxiter=" && !quick_limit(a.substr(option.size() + 1)))
      return false;
  }
  return true;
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
  const int status =
      mixfit_cli::run_tool(static_cast<int>(argv.size()), argv.data(), {in, out, err});
  std::filesystem::current_path(previous);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Invocation inv = split_input(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!allowed(inv.args)) return -1;  // not added to the corpus

  std::ostringstream out, err;
  const int status = run_in_folder(inv, out, err);
  require(status >= 0 && status <= 3);
  const std::string e = err.str();
  const bool one_line = !e.empty() && e.back() == '\n' && e.find('\n') == e.size() - 1;
  if (status == 1) require(one_line);
  if (status == 2) {
    require(out.str().empty());
    require(one_line);
    require(folder_is_empty(scratch_folder()));
  }
  empty_folder(scratch_folder());
  return 0;
}
