// tavrel-probe --help and --version.
#pragma once

#include <string>

namespace tavrel::probe {

std::string HelpText();
std::string VersionText();

}  // namespace tavrel::probe
