// The file-system extension: reading and writing files for the page, confined to the scopes
// that the access record grants the calling window ("forbidden path: {}" otherwise).
//
//   read_file  {path}                          -> the bytes (a binary answer, streamed from the file)
//   write_file {path, data, options?}          -> null   (data: array of bytes or text;
//                                                        options: {append?, create?, createNew?})
//   open       {path, options?}                -> resource id (options: read, write, append,
//                                                        truncate, create, createNew)
//   write      {rid, data}                     -> number of bytes written
//   close      {rid}                           -> null
// Paths must be absolute. A file opened with "open" stays open until "close" (or
// "plugin:resources|close") or the end of the process.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

// Decides whether `operation` of the calling window may touch `path`; answers the path to use
// (its canonical form) or the refusal "forbidden path: {}". Without a check every path is
// refused: the scopes of the access record decide, and nothing else may open them up.
using FsPathCheck = std::function<Result<std::filesystem::path>(const InvokeRequest&, std::string_view operation,
                                                                const std::filesystem::path&)>;

Extension make_file_system_extension(FsPathCheck check = {});

// The canonical form of a path that may not exist yet: its deepest existing ancestor resolved
// (symbolic links followed), the rest appended without "." or "..".
Result<std::filesystem::path> canonical_for_write(const std::filesystem::path& path);

}  // namespace dorv::shell
