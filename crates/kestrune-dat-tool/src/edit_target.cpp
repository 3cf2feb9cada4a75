// Opening archives for changing. Every change goes through the editor,
// whose commit either happens whole or not at all.
#include "edit_target.hpp"

#include <kestrune/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <utility>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatEditor;
using kestrune_dat::DatError;

// How the tool words a failure to open an archive for changing.
void report_open_failure(const CommandIo& io, const std::string& path, const DatError& e) {
    const std::string shown = kestrune::escape_for_terminal(path);
    if (const auto* p = e.path_failure())
        io.usage_error("cannot open archive " + shown + ": " + p->source.display());
    else
        io.usage_error("cannot edit archive " + shown + ": " + describe(e));
}

}  // namespace

std::optional<DatEditor> open_editor(const CommandIo& io, const std::string& path) {
    // Never edit what is not an archive: the editor would take it as one.
    if (auto problem = not_an_archive(path)) {
        io.usage_error(*problem);
        return std::nullopt;
    }
    auto editor = DatEditor::open(path);
    if (!editor) {
        report_open_failure(io, path, editor.error());
        return std::nullopt;
    }
    return std::move(*editor);
}

std::optional<EditTarget> EditTarget::open(const CommandIo& io, const std::string& archive,
                                           const std::optional<std::string>& output) {
    EditTarget t;
    t.archive_ = archive;
    if (!output) {
        t.editor_ = open_editor(io, archive);
        if (!t.editor_) return std::nullopt;
        return t;
    }
    const std::string shown_out = kestrune::escape_for_terminal(*output);
    if (*output == "-") {
        io.usage_error("-o writes an archive, which cannot go to standard output");
        return std::nullopt;
    }
    if (auto problem = not_an_archive(archive)) {
        io.usage_error(*problem);
        return std::nullopt;
    }
    // The writer lock keeps other writers out while the archive is copied. An
    // archive that cannot be opened for writing (read-only, on a read-only
    // file system) is copied under the reader lock: no block of the state
    // the copy starts from is reused meanwhile.
    if (auto source = DatEditor::open(archive)) {
        t.source_.emplace(std::move(*source));
    } else if (source.error().path_failure() != nullptr) {
        auto reader = kestrune_dat::DatReaderLock::acquire(archive);
        if (!reader) {
            report_open_failure(io, archive, reader.error());
            return std::nullopt;
        }
        t.reader_.emplace(std::move(*reader));
    } else {
        report_open_failure(io, archive, source.error());
        return std::nullopt;
    }
    struct stat in {
    }, out{};
    if (::stat(archive.c_str(), &in) != 0) in.st_mode = 0;
    if (in.st_mode != 0 && ::stat(output->c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        io.usage_error("-o " + shown_out + " is the archive itself; leave -o out to change it in place");
        return std::nullopt;
    }
    // The copy lives beside OUT so that the last step is a rename.
    const std::filesystem::path out_path(*output);
    std::string pattern = (out_path.parent_path() / ("." + out_path.filename().string() + ".XXXXXX")).string();
    const int to = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (to < 0) {
        io.usage_error("cannot write " + shown_out + ": " + io_error_text(errno));
        return std::nullopt;
    }
    t.copy_ = pattern;
    t.output_ = output;
    // OUT gets the archive's permissions, not the temporary file's 0600,
    // once the change is in (the copy is written meanwhile).
    t.mode_ = in.st_mode & 0777;
    const int from = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    std::string failed;
    if (from < 0) {
        failed = io_error_text(errno);
    } else {
        std::uint8_t chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) failed = io_error_text(errno);
                break;
            }
            for (ssize_t done = 0; done < n && failed.empty();) {
                const ssize_t w = ::write(to, chunk + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno != EINTR) failed = io_error_text(errno);
                if (w > 0) done += w;
            }
            if (!failed.empty()) break;
        }
        ::close(from);
    }
    if (failed.empty() && ::fsync(to) != 0) failed = io_error_text(errno);
    ::close(to);
    if (!failed.empty()) {
        io.usage_error("cannot copy " + kestrune::escape_for_terminal(archive) + " to " + shown_out + ": " + failed);
        return std::nullopt;
    }
    auto editor = DatEditor::open(t.copy_);
    if (!editor) {
        report_open_failure(io, archive, editor.error());
        return std::nullopt;
    }
    t.editor_ = std::move(*editor);
    return t;
}

EditTarget::EditTarget(EditTarget&& other) noexcept
    : archive_(std::move(other.archive_)),
      output_(std::move(other.output_)),
      copy_(std::exchange(other.copy_, {})),
      mode_(other.mode_),
      source_(std::move(other.source_)),
      reader_(std::move(other.reader_)),
      editor_(std::move(other.editor_)) {}

EditTarget::~EditTarget() {
    editor_.reset();
    if (!copy_.empty()) ::unlink(copy_.c_str());
}

int EditTarget::commit(const CommandIo& io) {
    if (editor_->has_changes()) {
        if (const int status = kestrune_dat_tool::commit(io, *editor_, shown()); status != kExitOk) return status;
    }
    if (!output_) return kExitOk;
    editor_.reset();
    const std::string shown_out = kestrune::escape_for_terminal(*output_);
    if (mode_ != 0) ::chmod(copy_.c_str(), mode_);
    if (::rename(copy_.c_str(), output_->c_str()) != 0) {
        return io.failure("cannot write " + shown_out + ": " + io_error_text(errno) + "; it is as it was");
    }
    copy_.clear();
    // The rename is durable once the folder is.
    const std::filesystem::path parent = std::filesystem::path(*output_).parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return kExitOk;
}

int commit(const CommandIo& io, DatEditor& editor, const std::string& archive) {
    if (auto done = editor.commit(); !done) {
        io.failure("cannot change " + kestrune::escape_for_terminal(archive) + ": " + describe(done.error()) +
                   "; the archive is as it was");
        return kExitSomeFailed;
    }
    return kExitOk;
}

}  // namespace kestrune_dat_tool
