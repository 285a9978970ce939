// Replacing a file whole: the new content is written to a temporary file beside the file it
// replaces and renamed over it only when complete, so a run that fails, is stopped or is killed
// leaves what was there. Used by SeqMovie, the movie exporter and the export-settings files.
//
// - What may be replaced: nothing (a new file), or a regular file the process could open for
//   writing (access(W_OK) with the effective ids: root may replace a 0444 file, as its open would
//   write it). A symbolic link is followed, and the file it leads to is replaced beside itself:
//   the link stays a link. A link that leads nowhere, a folder, a device, a FIFO or a socket is
//   refused, and so is a folder the temporary file cannot be created in (even when the file in it is
//   writable: writing it in place could not keep what was there if the run failed), and another
//   user's file in a sticky folder (mode 1777, as /tmp) that is not ours: the rename over it would
//   be refused, and the check tells so before the work rather than after it.
// - The temporary file, ".<name>.<pid>.<n>.part" in the target's folder (at most 40 bytes of the
//   name), is created 0600 and takes the replaced file's permission bits and, where allowed, its
//   owner and group at commit; a new file gets the usual 0666 less the umask.
// - Until committed or abandoned, the temporary file is removed when the process exits, and on
//   SIGTERM, SIGINT, SIGHUP, SIGPIPE and SIGXFSZ (each whose action was the default when the first
//   replacement began); the signal then takes its default action.
// - Beginning a replacement removes temporary files of the same target that belong to this user
//   and whose process no longer runs on this host (left by a SIGKILL or a power cut).
// - Not kept: other hard links to the file (they keep the old content), ACLs and extended
//   attributes, and the file's inode number.
#pragma once

#include <sys/types.h>

#include <string>

namespace replace_file {

enum class Refusal {
    none,
    notRegular,        // something other than a regular file (or a dangling link) stands there
    readOnly,          // a regular file this process may not write
    othersInStickyFolder, // another user's file in a sticky folder not ours: a rename over it
                          // is refused, even where the file may be written
    folderNotWritable, // the temporary file cannot be created beside the target (errno tells why)
};

struct Replacement {
    std::string target; // the file replaced: the path, or where its symbolic links lead
    std::string temp;   // the temporary file being written; empty when none
    bool existed = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int slot = -1; // its place in the table of files removed on exit and on signals
};

// Whether `path` may be replaced, and the file that would be (symbolic links followed).
Refusal check(const std::string& path, std::string* target = nullptr);

// Checks `path` and creates the temporary file. Returns its descriptor (write-only, close-on-exec)
// or -1 with *why set (and errno for folderNotWritable).
int begin(const std::string& path, Replacement& r, Refusal* why);

// Gives the temporary file the replaced file's mode and owner, flushes it to disk and renames it
// over the target. False with errno set when that fails; the temporary file is removed either way.
bool commit(Replacement& r);

// Removes the temporary file.
void abandon(Replacement& r);

// The tools' error line for a refusal of `path` ("ERROR: ...\n"); `err` is the errno that came with
// folderNotWritable.
std::string refusalLine(const std::string& path, Refusal why, int err);

} // namespace replace_file
