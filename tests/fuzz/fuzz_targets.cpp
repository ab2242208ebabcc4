/*
 * Fuzz entry points, each feeding raw bytes to one parser or decision function and checking a
 * property of its answer. Round trips are checked for markers, manifests, registry records and
 * JSON bodies. The range parser is checked against bounds, and the request guard and
 * Transfer-Encoding judge against rules. Input a parser refuses ends a target with 0, while a
 * broken property goes through check, which prints and aborts so the fuzzer keeps the input. The
 * only state is the static name-to-function table that all_targets builds on first call.
 */
#include "fuzz/fuzz_targets.hpp"

#include "ctrl/instances.hpp"
#include "json_text.hpp"
#include "markers.hpp"
#include "storyboard/manifest.hpp"
#include "text_format.hpp"
#include "webapp/json_body.hpp"
#include "webapp/registry.hpp"
#include "webapp/request_guard.hpp"
#include "webapp/server.hpp"
#include "webapp/transfer_coding.hpp"
#include "webapp/video.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace reelcut::fuzz {

namespace {

// A broken invariant is a crash to the fuzzer, which then keeps the input.
void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (ok) {
        return;
    }
    // The %.*s form with an int length is needed because a string_view need not end in a NUL.
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    }
    std::abort();
}

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Plain == treats 0.0 and -0.0 as equal; the signbit test also counts a sign flip through
// serialization as a change.
bool same_epoch(double a, double b) {
    return a == b && std::signbit(a) == std::signbit(b);
}

// The index test comes first, so the std::get calls on b below always name the alternative b holds
// and cannot throw.
bool same_event(const Event& a, const Event& b) {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* start = std::get_if<SpeedupStart>(&a)) {
        const auto& other = std::get<SpeedupStart>(b);
        return same_epoch(start->epoch, other.epoch) && start->speed == other.speed &&
               start->label == other.label;
    }
    if (const auto* rec = std::get_if<RecordingStart>(&a)) {
        return same_epoch(rec->epoch, std::get<RecordingStart>(b).epoch);
    }
    // Reached only when a is neither a SpeedupStart nor a RecordingStart; std::get throws if a
    // holds any other alternative.
    return same_epoch(std::get<SpeedupEnd>(a).epoch, std::get<SpeedupEnd>(b).epoch);
}

} // namespace

int fuzz_markers(const std::uint8_t* data, std::size_t size) {
    const auto events = parse_events(as_text(data, size));
    if (!events) {
        return 0;
    }
    // What `mark` appends is what `inspect` and `process` read back.
    std::string rewritten;
    // One event per line, each ending in a newline, as parse_events reads them.
    for (const Event& event : *events) {
        rewritten += serialize_event(event);
        rewritten.push_back('\n');
    }
    const auto reread = parse_events(rewritten);
    check(reread.has_value(), "serialized events do not read back",
          reread ? std::string_view() : std::string_view(reread.error()));
    // The four-iterator std::equal also fails when the two lists differ in length.
    check(std::equal(events->begin(), events->end(), reread->begin(), reread->end(), same_event),
          "serialized events read back changed", rewritten);

    const auto parsed = parse_segments(*events);
    if (!parsed) {
        return 0;
    }
    // Counting starts over the event list lets the check below see whether parse_segments turned
    // each one into exactly one segment or open start.
    const auto starts = std::count_if(events->begin(), events->end(), [](const Event& e) {
        return std::holds_alternative<SpeedupStart>(e);
    });
    // Each start becomes one segment (closed by an end or by the next start) or stays open.
    check(parsed->unclosed.size() <= 1, "more than one unclosed start");
    check(static_cast<std::size_t>(starts) == parsed->segments.size() + parsed->unclosed.size(),
          "a speedup_start was lost or duplicated");
    // The strict < in the comparator lets two segments share a start time.
    check(std::is_sorted(parsed->segments.begin(), parsed->segments.end(),
                         [](const Segment& a, const Segment& b) { return a.start < b.start; }),
          "segments out of order");
    return 0;
}

int fuzz_manifest(const std::uint8_t* data, std::size_t size) {
    const auto manifest = parse_manifest(as_text(data, size));
    if (!manifest) {
        return 0;
    }
    const auto rendered = render_manifest(*manifest);
    // Both refuse exactly the manifests holding a path that is not UTF-8.
    check(manifest_to_value(*manifest).has_value() == rendered.has_value(),
          "render and value disagree on a manifest");
    // A manifest with a non-UTF-8 path stops here, since there is no text to reparse.
    if (!rendered) {
        return 0;
    }
    // Every save is read again by the next change; it must load and save unchanged.
    const auto reparsed = parse_manifest(*rendered);
    check(reparsed.has_value(), "a rendered manifest does not parse",
          reparsed ? std::string_view() : std::string_view(reparsed.error()));
    // Comparing the second rendering with the first makes render followed by parse a fixed point
    // after one save.
    const auto rerendered = render_manifest(*reparsed);
    check(rerendered && *rerendered == *rendered, "a reloaded manifest renders differently",
          *rendered);
    return 0;
}

// The first 8 bytes are the file size, the rest the Range header text.
int fuzz_range(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    std::uint64_t file_size = 0;
    // The loop runs from data[7] down to data[0], so data[0] is the least significant byte: 10 00
    // 00 00 00 00 00 00 gives a file_size of 16.
    for (int k = 7; k >= 0; --k) {
        file_size = (file_size << 8) | data[k];
    }
    const auto range = parse_range_header(as_text(data + 8, size - 8), file_size);
    if (range) {
        // The end is inclusive and must lie inside the file; with a file_size of 0 any accepted
        // range breaks this check.
        check(range->start <= range->end && range->end < file_size,
              "range outside the file or reversed");
    }
    return 0;
}

int fuzz_request_guard(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The port is big-endian: bytes 1F 90 give 8080.
    const auto port = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    std::optional<std::string_view> rest = as_text(data + 2, size - 2);
    // Seven newline-separated fields follow. Field 0 is the proxy, 1 the method and 2 the path,
    // and 3 to 6 fill the remaining members in order. A line holding only "-" leaves its field
    // absent, not empty.
    std::optional<std::string_view> fields[7];
    for (auto& field : fields) {
        if (!rest) {
            break;
        }
        const std::size_t nl = rest->find('\n');
        if (const std::string_view line = rest->substr(0, nl); line != "-") {
            field = line;
        }
        // When the last line has no newline, rest becomes nullopt and every later field stays
        // absent.
        rest = nl == std::string_view::npos ? std::nullopt
                                            : std::optional<std::string_view>(rest->substr(nl + 1));
    }
    const std::optional<std::string> proxy =
        fields[0] ? std::optional<std::string>(*fields[0]) : std::nullopt;
    const RequestGuard guard(port, proxy);
    const GuardedRequest request{
        fields[1].value_or(""), fields[2].value_or(""), fields[3], fields[4], fields[5], fields[6]};
    // Clients that send no browser headers (curl), or only a Host naming the server on
    // loopback, are always served, whatever the proxy address.
    check(!guard.rejection(GuardedRequest{request.method, request.path, {}, {}, {}, {}}),
          "a request without browser headers refused");
    const std::string loopback = "127.0.0.1:" + std::to_string(port);
    check(!guard.rejection(GuardedRequest{request.method, request.path, loopback, {}, {}, {}}),
          "a request to the server's own loopback address refused");

    // The full fuzzed request may be refused; only the form of the refusal text is checked.
    const auto rejection = guard.rejection(request);
    if (rejection) {
        check(rejection->starts_with("forbidden: "), "a rejection without \"forbidden: \"",
              *rejection);
        // The text names header values as they came: the JSON answer carries it whole and valid,
        // the log line shows it on one line.
        const nlohmann::json answer =
            nlohmann::json::parse(json_failure(*rejection), nullptr, false);
        check(answer.is_object() && answer.value("error", "") == lossy_utf8(*rejection),
              "a rejection that the JSON answer does not carry as it is", *rejection);
        const std::string logged = display_path(*rejection);
        // Bytes below 0x20 and DEL count as control characters.
        check(
            std::none_of(logged.begin(), logged.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
            "a rejection whose log line holds control characters", *rejection);
    }
    return 0;
}

int fuzz_registry(const std::uint8_t* data, std::size_t size) {
    const auto record = parse_instance_record(as_text(data, size));
    if (!record) {
        return 0;
    }
    check(record->pid != 0, "a record without a pid");
    // A server's file must come back as the record it registered.
    const InstanceInfo info{record->subcommand, record->title, record->pid, record->port};
    // The working directory is fixed at "/work" because the read-back comparison below does not
    // include it.
    const std::string written = render_instance_json(info, record->started_at, "/work");
    const auto reread = parse_instance_record(written);
    check(reread && reread->subcommand == record->subcommand && reread->title == record->title &&
              reread->started_at == record->started_at && reread->pid == record->pid &&
              reread->port == record->port,
          "a written registry file reads back differently", written);
    return 0;
}

int fuzz_transfer_encoding(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Bit 0 of the first byte says whether a Content-Length is present and bit 1 whether the
    // request is HTTP/1.0. The remaining lines are Transfer-Encoding values.
    const bool has_length = (data[0] & 1) != 0;
    const bool http10 = (data[0] & 2) != 0;
    std::vector<std::string_view> values;
    // A trailing newline adds no value, but an empty line inside the input adds an empty one.
    for (std::string_view rest = as_text(data + 1, size - 1); !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        values.push_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    const http::BodyFraming framing = http::judge_transfer_encoding(values, has_length, http10);
    check((framing == http::BodyFraming::as_announced) == values.empty(),
          "framing by length although Transfer-Encoding was given, or the reverse");
    if (framing != http::BodyFraming::chunked) {
        return 0;
    }
    check(!has_length && !http10, "chunked alongside a length, or in HTTP/1.0");
    // Every list element is blank or "chunked", and exactly one is.
    int chunked = 0;
    for (std::string_view value : values) {
        std::size_t start = 0;
        // Using <= also examines the empty element after a final comma: "chunked," yields
        // "chunked" and then "".
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) {
                comma = value.size();
            }
            std::string element(value.substr(start, comma - start));
            // For an all-blank element, find_first_not_of returns npos and the whole string is
            // erased. The next line then erases from npos + 1, which is 0, on an empty string.
            element.erase(0, element.find_first_not_of(" \t"));
            element.erase(element.find_last_not_of(" \t") + 1);
            // ASCII-only lowering, independent of locale, so "CHUNKED" matches.
            std::transform(element.begin(), element.end(), element.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
            check(element.empty() || element == "chunked", "chunked taken with another coding",
                  value);
            chunked += element == "chunked";
            start = comma + 1;
        }
    }
    // The count runs across all values, so two header lines that each say "chunked" give 2 and
    // fail.
    check(chunked == 1, "chunked taken although named more than once");
    return 0;
}

int fuzz_json_body(const std::uint8_t* data, std::size_t size) {
    const std::string text(as_text(data, size));
    // The budget passed is 1 << 20, that is 1048576.
    BoundedJson bounded = parse_json_within(text, 1 << 20);
    auto* value = std::get_if<nlohmann::json>(&bounded);
    // The library's own parser must agree on what is JSON and what it says.
    nlohmann::json reference;
    bool reference_ok = true;
    // nlohmann::json::parse throws on text it does not accept, and reference_ok records that.
    try {
        reference = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        reference_ok = false;
    }
    if (std::holds_alternative<JsonSyntaxError>(bounded)) {
        const auto& message = std::get<JsonSyntaxError>(bounded).message;
        // A syntax error is allowed for text the library accepts only when it reports excess
        // nesting.
        check(!reference_ok || message.find("nesting deeper than") != std::string::npos,
              "JSON the library reads refused as a syntax error", message);
        return 0;
    }
    // Neither a tree nor a syntax error leaves a JsonRefusal, so the std::get below cannot throw.
    if (value == nullptr) {
        check(std::get<JsonRefusal>(bounded).status == 413, "a refusal other than the budget's");
        return 0;
    }
    check(reference_ok && *value == reference, "a tree other than the library's");
    const std::string compact = compact_json(*value);
    const JsonBody again = parse_json_text(compact);
    const auto* reread = std::get_if<nlohmann::json>(&again);
    check(reread != nullptr && compact_json(*reread) == compact,
          "compact JSON that reads back differently", compact);
    // After dismantling, the tree must be left as null.
    dismantle_json(*value);
    check(value->is_null(), "a dismantled tree that is not empty");
    return 0;
}

// The table is built once, on first call, and returned by reference. Each name maps to its entry
// function.
const std::vector<Target>& all_targets() {
    static const std::vector<Target> targets = {
        {"markers", fuzz_markers},     {"manifest", fuzz_manifest},
        {"range", fuzz_range},         {"request_guard", fuzz_request_guard},
        {"registry", fuzz_registry},   {"transfer_encoding", fuzz_transfer_encoding},
        {"json_body", fuzz_json_body},
    };
    return targets;
}

} // namespace reelcut::fuzz
