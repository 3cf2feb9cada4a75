// Opening an archive for changing: in place, or (-o OUT) a copy that
// replaces OUT once its change has committed.
#pragma once

#include "archive.hpp"
#include "command_io.hpp"

#include <kestrune_dat/editor.hpp>

#include <optional>
#include <string>

namespace kestrune_dat_tool {

// Opens the archive for changing; on failure reports it and returns nullopt.
std::optional<kestrune_dat::DatEditor> open_editor(const CommandIo& io, const std::string& path);

// What an editing command changes: the archive in place, or (-o OUT) a copy
// of it that replaces OUT once its change has committed, the archive left
// untouched. The copy is made under the archive's writer lock, held to the
// end, so that no other writer changes the archive meanwhile (under its
// reader lock when the archive cannot be opened for writing).
class EditTarget {
public:
    // Opens the editor; on failure reports it (status 2) and returns nullopt.
    static std::optional<EditTarget> open(const CommandIo& io, const std::string& archive,
                                          const std::optional<std::string>& output);
    EditTarget(EditTarget&& other) noexcept;
    EditTarget& operator=(EditTarget&&) = delete;
    // Removes a copy that was not put in place.
    ~EditTarget();

    kestrune_dat::DatEditor& editor() { return *editor_; }
    // The archive as named, or OUT: for messages.
    const std::string& shown() const { return output_ ? *output_ : archive_; }
    // Commits the staged changes; with -o, renames the copy over OUT, even
    // when nothing changed. A failure is reported (status 1).
    int commit(const CommandIo& io);

private:
    EditTarget() = default;
    std::string archive_;
    std::optional<std::string> output_;
    std::string copy_;                                   // the copy's temporary name, with -o
    unsigned mode_ = 0;                                  // the archive's permission bits, for the copy
    std::optional<kestrune_dat::DatEditor> source_;      // the archive's writer lock, with -o
    std::optional<kestrune_dat::DatReaderLock> reader_;  // or its reader lock, when it is read-only
    std::optional<kestrune_dat::DatEditor> editor_;
};
// Commits the editor's changes; a failure is reported (status 1).
int commit(const CommandIo& io, kestrune_dat::DatEditor& editor, const std::string& archive);

}  // namespace kestrune_dat_tool
