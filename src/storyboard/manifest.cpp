/*
 * Reads, writes and locks the storyboard manifest, a JSON description of a title, its clips and
 * optional final and publish details. ManifestReader parses text into a Manifest on top of the
 * strict scanner, and it accepts each record either as an object or as a positional array.
 * PrettyWriter renders the file's two-space layout, and manifest_to_value builds the same members
 * as an nlohmann::json value; both leave out absent optional members and empty lists.
 * load_manifest and save_manifest wrap these with link checks, UTF-8 checks, directory creation
 * and atomic replacement. ManifestLock serializes saves by holding flock on the manifest's
 * directory, and it removes the directories it had to make.
 */
#include "storyboard/manifest.hpp"

#include "file_io.hpp"
#include "json_scan.hpp"
#include "terminal.hpp"
#include "text_format.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reelcut {

namespace {

// Both writers return this error when any path member is not valid UTF-8. Text members are made
// lossy instead, but a path that changed would no longer name its file.
constexpr const char* kInvalidPath = "path contains invalid UTF-8 characters";

// ---------------------------------------------------------------------------------------------
// Reading: derived-record rules over the strict scanner. A record is an object (unknown keys
// skipped, a repeated key an error, missing required fields named in field order) or an array of
// its field values in field order, whose optional tail may be left out.

class ManifestReader : public strict_json::Scanner {
  public:
    // The whole text must be one Manifest record followed only by white space. Anything after it
    // fails as "trailing characters".
    bool read(std::string_view text, Manifest& out) {
        start(text);
        if (!read_manifest(out)) {
            return false;
        }
        skip_ws();
        if (p_ < end_) {
            return fail("trailing characters", col() + 1);
        }
        return true;
    }

  private:
    using Scalar = strict_json::Scalar;
    using Kind = strict_json::Kind;

    // Skips white space; false (with the message) at the end of the text.
    bool peek_value() {
        skip_ws();
        if (p_ == end_) {
            return fail_eof("EOF while parsing a value");
        }
        return true;
    }

    // The type error for the value at the cursor, as "invalid type: {found}, expected {what}".
    // An array or object is named without being read; a scalar is read to describe it.
    bool invalid_type(std::string_view what) {
        // Only the opening bracket is looked at, so a malformed container is still reported as a
        // type error rather than as a syntax error.
        if (*p_ == '[' || *p_ == '{') {
            return fail(
                fmt::format("invalid type: {}, expected {}", *p_ == '[' ? "sequence" : "map", what),
                col());
        }
        Scalar v;
        if (!parse_value(v, true)) {
            return false;
        }
        return fail(
            fmt::format("invalid type: {}, expected {}", strict_json::unexpected_text(v), what),
            v.end);
    }

    bool read_text(std::string& out, std::string_view what = "a string") {
        if (!peek_value()) {
            return false;
        }
        if (*p_ != '"') {
            return invalid_type(what);
        }
        return parse_string(&out);
    }

    bool read_path(std::string& out) { return read_text(out, "path string"); }

    // A value starting with 'n' is handed to the scalar parser, which accepts null or reports its
    // own error, and `out` becomes empty. Anything else goes to `read`, and `out` is assigned only
    // when that succeeds.
    template <class ReadInner> bool read_optional(std::optional<std::string>& out, ReadInner read) {
        skip_ws();
        if (p_ < end_ && *p_ == 'n') {
            Scalar v;
            out.reset();
            return parse_value(v, false);
        }
        std::string value;
        if (!read(value)) {
            return false;
        }
        out = std::move(value);
        return true;
    }
    bool read_optional_text(std::optional<std::string>& out) {
        return read_optional(out, [this](std::string& s) { return read_text(s); });
    }
    bool read_optional_path(std::optional<std::string>& out) {
        return read_optional(out, [this](std::string& s) { return read_path(s); });
    }

    // Accepts only a non-negative integer up to UINT32_MAX. An integer out of range, for example
    // 4294967296 or a negative number, is an "invalid value". A number of any other kind is an
    // "invalid type". Example: 7 gives 7.
    bool read_u32(std::uint32_t& out) {
        if (!peek_value()) {
            return false;
        }
        if (*p_ != '-' && !strict_json::is_digit(*p_)) {
            return invalid_type("u32");
        }
        Scalar v;
        if (!parse_number(v)) {
            return false;
        }
        if (v.kind == Kind::U64 && v.u <= UINT32_MAX) {
            out = static_cast<std::uint32_t>(v.u);
            return true;
        }
        if (v.kind == Kind::U64 || v.kind == Kind::I64) {
            return fail(
                fmt::format("invalid value: {}, expected u32", strict_json::unexpected_text(v)),
                v.end);
        }
        return fail(fmt::format("invalid type: {}, expected u32", strict_json::unexpected_text(v)),
                    v.end);
    }

    // `out` is cleared first, so the record's default is replaced. If an item fails, `out` keeps
    // the items read before it, and the whole read fails anyway.
    template <class T, class ReadItem> bool read_list(std::vector<T>& out, ReadItem read_item) {
        if (!peek_value()) {
            return false;
        }
        if (*p_ != '[') {
            return invalid_type("a sequence");
        }
        out.clear();
        return read_members(']', [&] {
            T item{};
            if (!read_item(item)) {
                return false;
            }
            out.push_back(std::move(item));
            return true;
        });
    }

    // One record: `fields` in field order, the first `required` of them required; read_field(i)
    // reads field i's value at the cursor.
    template <class ReadField>
    bool read_record(std::string_view name, const char* const* fields, std::size_t count,
                     std::size_t required, ReadField read_field) {
        if (!peek_value()) {
            return false;
        }
        if (*p_ == '{') {
            return read_object_record(fields, count, required, read_field);
        }
        if (*p_ == '[') {
            return read_array_record(name, count, required, read_field);
        }
        return invalid_type(fmt::format("struct {}", name));
    }

    // `seen` is a bitmask indexed by field position, so a record can have at most 32 fields; Clip,
    // with 12, is the largest here. Only known fields are tracked, and unknown keys are skipped by
    // ignore_value.
    template <class ReadField>
    bool read_object_record(const char* const* fields, std::size_t count, std::size_t required,
                            ReadField& read_field) {
        std::uint32_t seen = 0;
        const bool read = read_object_members([&](std::string_view key) {
            std::size_t field = count;
            for (std::size_t f = 0; f < count; ++f) {
                if (key == fields[f]) {
                    field = f;
                    break;
                }
            }
            if (field < count && (seen & (1u << field)) != 0) {
                // Reported where the closing check of the object stops: past white space, and
                // past a `}` that follows at once.
                skip_ws();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                }
                return fail(fmt::format("duplicate field `{}`", fields[field]), col());
            }
            if (!parse_colon()) {
                return false;
            }
            if (field < count) {
                seen |= 1u << field;
                return read_field(field);
            }
            return ignore_value();
        });
        if (!read) {
            return false;
        }
        // The first absent required field in field order is named, at the position after the
        // object. Example: a Clip written as {"title":"x"} fails with "missing field `id`".
        for (std::size_t f = 0; f < required; ++f) {
            if ((seen & (1u << f)) == 0) {
                return fail(fmt::format("missing field `{}`", fields[f]), col());
            }
        }
        return true;
    }

    // Reads up to `count` values in order and stops early at ']', so fields past `required` can be
    // left off the tail. enter() is paired with the --depth_ at the end; a failure ends the whole
    // read, so depth_ is not restored on those paths.
    template <class ReadField>
    bool read_array_record(std::string_view name, std::size_t count, std::size_t required,
                           ReadField& read_field) {
        if (!enter()) {
            return false;
        }
        ++p_; // '['
        std::size_t found = 0;
        for (; found < count; ++found) {
            skip_ws();
            if (p_ == end_) {
                return fail_eof("EOF while parsing a list");
            }
            if (*p_ == ']') {
                break;
            }
            if (found > 0) {
                if (*p_ != ',') {
                    return fail("expected `,` or `]`", col() + 1);
                }
                ++p_;
                skip_ws();
                if (p_ == end_) {
                    return fail_eof("EOF while parsing a value");
                }
                if (*p_ == ']') {
                    return fail("trailing comma", col() + 1);
                }
            }
            if (!read_field(found)) {
                return false;
            }
        }
        skip_ws();
        // The loop can only have ended early at ']', so p_ points at it here; the error is placed
        // past it. Example: a Clip given as ["a"] gives "invalid length 1, expected struct Clip
        // with 12 elements".
        if (found < required) {
            ++p_; // ']'
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", found,
                                    name, count),
                        col());
        }
        if (p_ == end_) {
            return fail_eof("EOF while parsing a list");
        }
        // A value beyond `count` shows up as a comma. It is a "trailing comma" when ']' follows,
        // and "trailing characters" otherwise.
        if (*p_ == ',') {
            ++p_;
            skip_ws();
            return fail(p_ < end_ && *p_ == ']' ? "trailing comma" : "trailing characters",
                        col() + 1);
        }
        if (*p_ != ']') {
            return fail("trailing characters", col() + 1);
        }
        ++p_;
        --depth_;
        return true;
    }

    // Both fields are required, whether the record is written as an object or as the two-element
    // array [speed, label].
    bool read_speedup(SpeedupEvent& out) {
        static constexpr const char* kFields[] = {"speed", "label"};
        return read_record("SpeedupEvent", kFields, 2, 2, [&](std::size_t f) {
            return f == 0 ? read_u32(out.speed) : read_text(out.label);
        });
    }

    // null, or no publish key at all, leaves no target. Otherwise `page` is required and `caption`
    // is optional, and `out` is set only after the whole record has been read.
    bool read_publish(std::optional<PublishTarget>& out) {
        skip_ws();
        if (p_ < end_ && *p_ == 'n') {
            Scalar v;
            out.reset();
            return parse_value(v, false);
        }
        static constexpr const char* kFields[] = {"page", "caption"};
        PublishTarget target;
        if (!read_record("PublishTarget", kFields, 2, 1, [&](std::size_t f) {
                return f == 0 ? read_text(target.page) : read_optional_text(target.caption);
            })) {
            return false;
        }
        out = std::move(target);
        return true;
    }

    // Only id and title are required. In array form the other ten fields may be cut from the end,
    // so ["c1","Intro"] is a complete Clip with everything else at its default.
    bool read_clip(Clip& out) {
        static constexpr const char* kFields[] = {
            "id",          "title",      "description",      "raw_path",       "fast_path",
            "poster_path", "image_path", "console_png_path", "speedup_events", "actions",
            "warnings",    "narration"};
        auto texts = [this](std::string& s) { return read_text(s); };
        return read_record("Clip", kFields, 12, 2, [&](std::size_t f) {
            switch (f) {
            case 0:
                return read_text(out.id);
            case 1:
                return read_text(out.title);
            case 2:
                return read_optional_text(out.description);
            case 3:
                return read_optional_path(out.raw_path);
            case 4:
                return read_optional_path(out.fast_path);
            case 5:
                return read_optional_path(out.poster_path);
            case 6:
                return read_optional_path(out.image_path);
            case 7:
                return read_optional_path(out.console_png_path);
            case 8:
                return read_list(out.speedup_events,
                                 [this](SpeedupEvent& e) { return read_speedup(e); });
            case 9:
                return read_list(out.actions, texts);
            case 10:
                return read_list(out.warnings, texts);
            default:
                return read_optional_text(out.narration);
            }
        });
    }

    // Only the title is required. A missing `clips` leaves the Manifest's default list.
    bool read_manifest(Manifest& out) {
        static constexpr const char* kFields[] = {"title", "clips", "final_raw_path",
                                                  "final_fast_path", "publish"};
        return read_record("Manifest", kFields, 5, 1, [&](std::size_t f) {
            switch (f) {
            case 0:
                return read_text(out.title);
            case 1:
                return read_list(out.clips, [this](Clip& c) { return read_clip(c); });
            case 2:
                return read_optional_path(out.final_raw_path);
            case 3:
                return read_optional_path(out.final_fast_path);
            default:
                return read_publish(out.publish);
            }
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Writing: the file's pretty layout, members in field order.

class PrettyWriter {
  public:
    // The output text is built in place; callers append raw number text to it directly.
    std::string text;
    // Set by path() when a path is not valid UTF-8; the caller then discards `text`.
    bool bad_path = false;

    // `first_` makes the container's first member skip the comma. Closing an empty container gives
    // "{" and "}" on separate lines, which is why render_manifest writes an empty clip list as
    // "[]" by hand.
    void open(char bracket) {
        text.push_back(bracket);
        ++depth_;
        first_ = true;
    }
    // The newline is written after the depth drops, so the closing bracket lines up with the line
    // that opened it.
    void close(char bracket) {
        --depth_;
        newline();
        text.push_back(bracket);
        first_ = false;
    }
    void key(std::string_view name) {
        separator();
        append_json_string(text, name);
        text += ": ";
    }
    // A list element's place.
    void element() { separator(); }

    // Texts are made valid with lossy_utf8 and never fail. Paths are written unchanged and only
    // flagged.
    void string(std::string_view value) { append_json_string(text, lossy_utf8(value)); }
    void path(std::string_view value) {
        if (!valid_utf8(value)) {
            bad_path = true;
        }
        append_json_string(text, value);
    }

    void text_member(std::string_view name, std::string_view value) {
        key(name);
        string(value);
    }
    void path_member(std::string_view name, const std::optional<std::string>& value) {
        if (value) {
            key(name);
            path(*value);
        }
    }
    void optional_text_member(std::string_view name, const std::optional<std::string>& value) {
        if (value) {
            text_member(name, *value);
        }
    }
    void strings_member(std::string_view name, const std::vector<std::string>& values) {
        if (values.empty()) {
            return;
        }
        key(name);
        open('[');
        for (const auto& value : values) {
            element();
            string(value);
        }
        close(']');
    }

  private:
    int depth_ = 0;
    bool first_ = true;

    void newline() {
        text.push_back('\n');
        text.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    // A comma goes before every member except the first of its container, then a newline indented
    // two spaces per open level. Example: at depth 2 a second member starts with ",\n    ".
    void separator() {
        if (!first_) {
            text.push_back(',');
        }
        first_ = false;
        newline();
    }
};

// Members are written in the reader's field order. Absent optionals and empty lists are omitted,
// so reading the output back gives them their defaults again.
void write_clip(PrettyWriter& w, const Clip& clip) {
    w.open('{');
    w.text_member("id", clip.id);
    w.text_member("title", clip.title);
    w.optional_text_member("description", clip.description);
    w.path_member("raw_path", clip.raw_path);
    w.path_member("fast_path", clip.fast_path);
    w.path_member("poster_path", clip.poster_path);
    w.path_member("image_path", clip.image_path);
    w.path_member("console_png_path", clip.console_png_path);
    if (!clip.speedup_events.empty()) {
        w.key("speedup_events");
        w.open('[');
        for (const auto& event : clip.speedup_events) {
            w.element();
            w.open('{');
            w.key("speed");
            // The speed is written as a plain decimal number, which read_u32 accepts back.
            w.text += std::to_string(event.speed);
            w.text_member("label", event.label);
            w.close('}');
        }
        w.close(']');
    }
    w.strings_member("actions", clip.actions);
    w.strings_member("warnings", clip.warnings);
    w.optional_text_member("narration", clip.narration);
    w.close('}');
}

} // namespace

Manifest new_manifest(std::string title) {
    Manifest manifest;
    manifest.title = std::move(title);
    return manifest;
}

// The scanner's message is returned without a path prefix; load_manifest adds one.
Result<Manifest> parse_manifest(std::string_view text) {
    Manifest manifest;
    ManifestReader reader;
    if (!reader.read(text, manifest)) {
        return fail(reader.error());
    }
    return manifest;
}

// A refused link is reported with through_links' own message. Read failures and invalid UTF-8 get
// "read {path}: ", and parse errors get "parse {path}: ".
Result<Manifest> load_manifest(const std::string& path) {
    if (auto checked = through_links(path); !checked) {
        return fail(checked.error());
    }
    auto text = read_whole_file(path);
    if (text && !valid_utf8(*text)) {
        text = fail("stream did not contain valid UTF-8");
    }
    if (!text) {
        return fail(fmt::format("read {}: {}", path, text.error()));
    }
    auto manifest = parse_manifest(*text);
    if (!manifest) {
        return fail(fmt::format("parse {}: {}", path, manifest.error()));
    }
    return manifest;
}

// The top level always has title and clips; everything else appears only when present. A single
// non-UTF-8 path fails the whole render.
Result<std::string> render_manifest(const Manifest& manifest) {
    PrettyWriter w;
    w.open('{');
    w.text_member("title", manifest.title);
    w.key("clips");
    if (manifest.clips.empty()) {
        w.text += "[]";
    } else {
        w.open('[');
        for (const auto& clip : manifest.clips) {
            w.element();
            write_clip(w, clip);
        }
        w.close(']');
    }
    w.path_member("final_raw_path", manifest.final_raw_path);
    w.path_member("final_fast_path", manifest.final_fast_path);
    if (manifest.publish) {
        w.key("publish");
        w.open('{');
        w.text_member("page", manifest.publish->page);
        w.optional_text_member("caption", manifest.publish->caption);
        w.close('}');
    }
    w.close('}');
    if (w.bad_path) {
        return fail(kInvalidPath);
    }
    return std::move(w.text);
}

// Rendering comes first, so a manifest with an unwritable path never creates directories or
// touches the file.
Status save_manifest(const Manifest& manifest, const std::string& path) {
    auto text = render_manifest(manifest);
    if (!text) {
        return fail("serialize manifest: " + text.error());
    }
    // Directories are made where the checked links lead, never through a refused one.
    const auto file = through_links(path);
    if (!file) {
        return fail(file.error());
    }
    // Directories are made only when the given path has a directory part. They are made under the
    // parent of the resolved file, while the message names the directory as the user wrote it.
    if (const std::string dir = parent_directory(path); !dir.empty()) {
        if (const int err = make_directories(parent_directory(*file)); err != 0) {
            return fail(fmt::format("mkdir {}: {}", dir, os_error_text(err)));
        }
    }
    // The callback writes the complete text to the file that write_atomically names. Errors still
    // quote the user's path rather than that file's.
    return write_atomically(path, [&](const std::string& file) -> Status {
        if (auto written = write_whole_file(file, *text); !written) {
            return fail(fmt::format("write {}: {}", path, written.error()));
        }
        return {};
    });
}

// Mirrors render_manifest's members and omissions, except that `clips` is always an array and
// speeds are JSON numbers. Paths are converted lossily but also flagged, so any invalid path
// discards the whole value.
Result<nlohmann::json> manifest_to_value(const Manifest& manifest) {
    bool bad_path = false;
    auto path_value = [&](const std::string& path) {
        if (!valid_utf8(path)) {
            bad_path = true;
        }
        return nlohmann::json(lossy_utf8(path));
    };
    auto put_path = [&](nlohmann::json& object, const char* key,
                        const std::optional<std::string>& path) {
        if (path) {
            object[key] = path_value(*path);
        }
    };
    auto put_text = [](nlohmann::json& object, const char* key,
                       const std::optional<std::string>& text) {
        if (text) {
            object[key] = lossy_utf8(*text);
        }
    };
    auto put_strings = [](nlohmann::json& object, const char* key,
                          const std::vector<std::string>& texts) {
        if (!texts.empty()) {
            auto& list = object[key] = nlohmann::json::array();
            for (const auto& text : texts) {
                list.push_back(lossy_utf8(text));
            }
        }
    };

    nlohmann::json value = nlohmann::json::object();
    value["title"] = lossy_utf8(manifest.title);
    auto& clips = value["clips"] = nlohmann::json::array();
    for (const auto& clip : manifest.clips) {
        nlohmann::json c = nlohmann::json::object();
        c["id"] = lossy_utf8(clip.id);
        c["title"] = lossy_utf8(clip.title);
        put_text(c, "description", clip.description);
        put_path(c, "raw_path", clip.raw_path);
        put_path(c, "fast_path", clip.fast_path);
        put_path(c, "poster_path", clip.poster_path);
        put_path(c, "image_path", clip.image_path);
        put_path(c, "console_png_path", clip.console_png_path);
        if (!clip.speedup_events.empty()) {
            auto& events = c["speedup_events"] = nlohmann::json::array();
            for (const auto& event : clip.speedup_events) {
                events.push_back({{"speed", event.speed}, {"label", lossy_utf8(event.label)}});
            }
        }
        put_strings(c, "actions", clip.actions);
        put_strings(c, "warnings", clip.warnings);
        put_text(c, "narration", clip.narration);
        clips.push_back(std::move(c));
    }
    put_path(value, "final_raw_path", manifest.final_raw_path);
    put_path(value, "final_fast_path", manifest.final_fast_path);
    if (manifest.publish) {
        nlohmann::json target = {{"page", lossy_utf8(manifest.publish->page)}};
        put_text(target, "caption", manifest.publish->caption);
        value["publish"] = std::move(target);
    }
    if (bad_path) {
        return fail(kInvalidPath);
    }
    return value;
}

// A lock with fd -1 is returned whenever locking is impossible. The save then runs without it and
// reports the underlying problem itself.
ManifestLock ManifestLock::acquire(const std::string& manifest_path) {
    // The directory the checked links lead to; a refused link is the save's to report.
    const auto file = through_links(manifest_path);
    if (!file) {
        return ManifestLock(-1, {});
    }
    std::string dir = parent_directory(*file);
    if (dir.empty()) {
        dir = ".";
    }
    std::vector<std::string> made;
    struct stat st {};
    // Collects the missing directories from the deepest one upward. Example: for a/b/c where only
    // a exists, made = [a/b/c, a/b]. The walk stops at an existing directory, at any stat error
    // other than ENOENT, or at a path that is its own parent.
    for (std::string d = dir; !d.empty() && ::stat(d.c_str(), &st) != 0 && errno == ENOENT;) {
        made.push_back(d);
        const std::string up = parent_directory(d);
        if (up == d) {
            break;
        }
        d = up;
    }
    // A directory removed or replaced while we waited holds the lock of nobody else: lock anew.
    constexpr int kAttempts = 20;
    // Each round creates the directory if needed, blocks on an exclusive flock, and then checks
    // that the path still names the locked inode. If another holder removed or replaced it
    // meanwhile, the round retries, up to 20 times.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (make_directories(dir) != 0) {
            break; // the save reports the directory
        }
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held {};
        struct stat now {};
        if (locked != 0 || ::fstat(fd, &held) != 0) {
            ::close(fd);
            break;
        }
        if (::stat(dir.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            return ManifestLock(fd, std::move(made));
        }
        ::close(fd);
    }
    // `made` is kept even without a lock, so the destructor still removes the directories that are
    // left empty.
    return ManifestLock(-1, std::move(made));
}

// A path that stat can reach passes without being read. Otherwise load_manifest runs only to
// produce a descriptive error, such as a refused link or a read failure.
Status check_manifest_exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return {};
    }
    auto loaded = load_manifest(path);
    return loaded ? Status{} : fail(loaded.error());
}

ManifestLock::~ManifestLock() {
    // Still under the lock, so a waiter sees the directory gone and makes it anew. One that holds
    // the saved manifest is not empty and stays.
    for (const std::string& dir : made_) {
        // Removal goes from the deepest directory up and stops at the first one that will not go,
        // since its parents then cannot be empty either.
        if (::rmdir(dir.c_str()) != 0) {
            break;
        }
    }
    if (fd_ >= 0) {
        ::close(fd_); // releases the lock
    }
}

// Only the kinds "raw" and "fast" are known. Any other kind, an unset path, or a path that no
// longer exists gives nullopt.
std::optional<std::string> existing_clip_path_of_kind(const Clip& clip, const std::string& kind) {
    const std::optional<std::string>* path = nullptr;
    if (kind == "raw") {
        path = &clip.raw_path;
    } else if (kind == "fast") {
        path = &clip.fast_path;
    }
    if (path == nullptr || !*path || !path_exists(**path)) {
        return std::nullopt;
    }
    return **path;
}

// Splits save_error at "Hint: ", and trailing spaces and dots are cut from the cause so that ";
// ..." can follow it. Example: "write m.json: disk full. Hint: free space" gives the cause "write
// m.json: disk full" and the hint "Hint: free space".
std::string unsaved_join_message(const std::string& save_error, const UnsavedJoin& join) {
    const std::size_t hint_at = save_error.find("Hint: ");
    std::string cause = save_error.substr(0, hint_at);
    while (!cause.empty() && (cause.back() == ' ' || cause.back() == '.')) {
        cause.pop_back();
    }
    // Without a hint in the save error, one is built from the join's field, manifest, output and
    // retry text.
    const std::string hint =
        hint_at != std::string::npos
            ? save_error.substr(hint_at)
            : fmt::format("Hint: fix that, then set {} in {} to {} by hand or {}", join.field,
                          join.manifest, join.output, join.again);
    // Says where the joined video now is and what the manifest still records: either the previous
    // value, as "{named} as its {field}", or "no {field}".
    return fmt::format("{}; the joined video was written to {}, but the manifest still names {}. "
                       "{}",
                       cause, join.output,
                       join.named ? fmt::format("{} as its {}", *join.named, join.field)
                                  : fmt::format("no {}", join.field),
                       hint);
}

} // namespace reelcut
