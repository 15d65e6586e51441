// The one home of writing a downloaded file. New content goes to a temporary file beside its
// target, reaches the disk, gets its mode and is renamed over the target: nginx, which may be
// reloaded at any moment, never reads a half-written file, and a crash never leaves a truncated
// one.
#pragma once

#include "core/py_boundary.hpp"
#include "core/scoped.hpp"

namespace vexa {

// Who may read a written file.
enum class FileMode {
    fresh,       // a new file's mode (0666 less the umask), whatever the target had
    as_before,   // the target's own permission bits when it exists, a new file's otherwise
    private_key, // 0600, from the moment the temporary file exists
};

// New content (text, in the platform's default text encoding unless `encoding` names one) written
// and flushed to disk in a temporary file in the target's directory. The temporary file never
// outlives the object: it is either renamed over the target or removed. No directory is created.
class StagedFile {
  public:
    StagedFile(py::handle target, py::handle content, FileMode mode,
               const char *encoding = nullptr);
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    const py::str &temp() const { return temp_; }
    // Renames the temporary file over the target.
    void install();

  private:
    py::str target_;
    py::str temp_;
    AtExit removal_;
};

// The MD5 digest (lower-case hexadecimal) of a file's whole content; a missing file has the
// digest of empty content.
py::str file_digest(py::handle path);

// Replaces `target` with `content` through a staged file, whatever it held before.
void write_replacing(py::handle target, py::handle content, FileMode mode,
                     const char *encoding = nullptr);

// Installs a zip archive (bytes) into `dir` whole or not at all: its declared unpacked size is
// checked against `max_bytes` first, every member is extracted below a staging folder inside
// `dir` (one file system, so the final renames cannot fail for space) and flushed, every target
// is checked (no file over a folder, no folder over a file, no member below a file) and the
// missing folders are made; then a journal of the renames is written and flushed, and each file
// is renamed over its target. The journal is the commit point: everything that can fail comes
// before it, and a process that dies after it, between two renames, leaves renames that
// finish_archive_install makes. Member paths are reproduced below `dir` with drive letters,
// leading separators and "", "." and ".." components dropped, so no member lands outside it; each
// member's CRC is checked. On any failure before the commit the staging folder and the folders
// made are removed, `dir` is left as it was and the error is raised. Returns the member names, in
// archive order; `files_changed` tells whether any installed file differs from the one it
// replaced (or a folder was made).
py::list install_archive_whole(py::handle archive, py::handle dir, py::handle max_bytes,
                               bool *files_changed);

// Finishes an archive install that a crash cut off after its commit (nothing to do without its
// journal) and removes what an install left in its staging folder. Whoever reads the model files
// calls it first, so a model's two files are never read from two installs.
void finish_archive_install(py::handle dir);

// Installs one item: a "certificate" pair, a "dhparam" file or, for any other type, the whole
// file `fname`. A file is replaced only when its content changed, and nginx is reloaded once when
// anything was. Every failure is logged; true when all the item's files hold the new content.
bool install_item(py::handle t, py::handle fdir, py::handle fname, py::handle data, py::handle log);

// The bound installer: install_item, with its outcome reported through the log only.
void nginx_save_data(py::object t, py::object fdir, py::object fname, py::object data,
                     py::object log);

} // namespace vexa
