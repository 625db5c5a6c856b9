// Files the host writes (the instance's hypergraph, the last partition): checked before any work,
// and written whole or not at all, so that a reader never takes a partial file or an earlier run's
// file for this run's result.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

namespace nembra_host {

// Refuses a path the host could not put a file at: its folder must take a new file, and what the
// path names now, if anything, must be a regular file or a symbolic link. Then removes that file,
// so that a run that fails later leaves nothing at the path. False with a message.
bool prepare_output_path(const std::string& path, std::string& error);

// Writes through `write` into a new file beside `path` and renames it to `path` once everything is
// written and closed. On any failure (`write` returning false, a short write, a full disk or a
// file size limit) the new file is removed and `path` is left as it was. False with a message.
bool write_output_file(const std::string& path, const std::function<bool(std::FILE*)>& write, std::string& error);

}  // namespace nembra_host
