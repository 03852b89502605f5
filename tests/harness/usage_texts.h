// The usage text of every program of the suite, as the manual documents it:
//   usageLines(prog)         its lines, each ended by a newline ("%s" stands
//                            for the name the program was run as: argv0)
//   usageText(prog)          the whole text: the lines after the header the
//                            program prints before them (the library's
//                            version text and an empty line for most)
#pragma once

#include <string>

namespace pixtest {

std::string usageLines(const std::string& prog, const std::string& argv0 = "");
std::string usageText(const std::string& prog, const std::string& argv0 = "");

}  // namespace pixtest
