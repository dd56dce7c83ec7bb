// Configuration files made from templates: each "@NAME@" placeholder
// replaced by its value; and reading a file whole.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ddns::server::test {

using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// `text` with every occurrence of each placeholder replaced, in order.
std::string substitute(std::string text, const TemplateValues& values);

// The file at `path`, read whole; "" when it cannot be read.
std::string readFile(const std::string& path);

// The file at `path`, read whole and substituted; "" when it cannot be read.
std::string fillTemplate(const std::string& path, const TemplateValues& values);

}  // namespace ddns::server::test
