// Path helpers of the configuration: joining, lexical cleaning, and creating
// a directory with its missing parents.
#pragma once

#include <string>

#include "core/error.hpp"

namespace vup::config {

// `a` and `b` joined with one "/" and cleaned; an empty part is left out.
std::string JoinPath(const std::string& a, const std::string& b);

// Lexical clean-up: repeated separators and "." elements removed, ".."
// resolved against the element before it, no trailing separator. An empty
// path gives ".".
std::string CleanPath(const std::string& path);

// Creates `dir` and its missing parents with `mode` (before the umask);
// existing directories are left alone. Fails with "mkdir <path>: <reason>".
Status MkdirAll(const std::string& dir, unsigned mode);

}  // namespace vup::config
