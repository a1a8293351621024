// The two Python scripts a kit needs, compiled into the program from ws/cookbook/scripts/.
//
// - The extractor unpacks job/archive.zip into job/package/ after checking every entry
//   against the archive rules, and checks the kit's descriptor. It is passed on the command
//   line (`python3 -I -c <script> <execution folder> <kit folder name>`); it exits 0 when the
//   kit is unpacked, 78 for an interpreter older than 3.10, and 1 for anything else, with one
//   line on standard error naming the rule and the entry.
// - The runner is written into the execution folder as runner.py and supervises the kit (see
//   the script's own header).
//
// Both use only Python's standard library.
#pragma once

#include <string_view>

namespace dorv::edge::ws::cookbook {

std::string_view extractor_script();
std::string_view runner_script();

}  // namespace dorv::edge::ws::cookbook
