#pragma once
// Knows which files are media files (by extension alone) and which system folders the
// incremental walk skips.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace djt::library {

// Audio formats and video containers alike, lower case, in the order the interface's
// format filter shows them.
inline constexpr std::array<std::string_view, 54> kMediaExtensions = {
    "wav",  "wave", "bwf", "aiff", "aif",  "aifc", "flac", "mp3", "mp2",  "m4a", "aac",
    "alac", "ogg",  "oga", "opus", "wma",  "ape",  "wv",   "tta", "caf",  "ac3", "eac3",
    "dts",  "mka",  "amr", "au",   "snd",  "ra",   "ram",  "mid", "midi", "mp4", "m4v",
    "mov",  "mkv",  "webm", "avi", "mpg",  "mpeg", "m2v",  "ts",  "mts",  "m2ts", "vob",
    "wmv",  "asf",  "flv", "f4v",  "ogv",  "3gp",  "3g2",  "mxf", "divx", "dv"};

// Volume folders of macOS and Windows (trash, event logs, search index, temporary items).
inline constexpr std::array<std::string_view, 6> kIgnoredInventoryDirectories = {
    ".trashes", ".fseventsd", "$recycle.bin", ".spotlight-v100", ".temporaryitems",
    "system volume information"};

// The last component of a byte path (trailing separators ignored); nothing for "", "/",
// "." and "..".
[[nodiscard]] std::optional<std::string_view> last_component(std::string_view path) noexcept;

// The extension test on a bare file name: the text after its last "." (none when the only
// dot leads the name), valid UTF-8, compared case-insensitively for ASCII. Allocates nothing.
[[nodiscard]] bool media_file_name(std::string_view name) noexcept;

// Whether `path` names a supported media file by its extension; the file is not opened.
[[nodiscard]] bool audio_file(const std::filesystem::path& path) noexcept;

// Whether the incremental walk skips the directory `path` with everything below it. The
// root itself is never skipped.
[[nodiscard]] bool ignored_inventory_directory(const std::filesystem::path& path,
                                               const std::filesystem::path& root);
// The same test on a directory's name alone (for a directory below the root).
[[nodiscard]] bool ignored_inventory_name(std::string_view name);

}  // namespace djt::library
