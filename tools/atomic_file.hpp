// Writing an output file so that it appears whole or not at all.
#pragma once

#include <stdexcept>
#include <string>

namespace mixfit_cli {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the content to a temporary file in the same folder and renames it
// into place: a reader never sees half a file, and a failure leaves an
// existing file as it was. Throws OutputError.
void write_file_atomically(const std::string &path, const std::string &content);

}  // namespace mixfit_cli
