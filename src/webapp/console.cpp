/*
 * Keeps a bounded in-memory log of messages the web page posts and serves them back by sequence
 * number, with long polling. console_post caps each compact JSON body at kMaxMessageBytes and
 * echoes it to standard output. It then appends the body under the log mutex with the next seq,
 * drops the oldest entries past the count or byte caps, and wakes any waiters. console_get returns
 * every entry whose seq is above `since`. When there is none, it waits up to the smaller of `wait`
 * and 60 s, until a post, console_close or the client's departure ends the wait. console_clear
 * empties the buffer but leaves seq running, so the since values clients hold keep working.
 */
#include "webapp/console.hpp"

#include "terminal.hpp"
#include "text_format.hpp"
#include "webapp/json_body.hpp"
#include "webapp/long_poll.hpp"
#include "webapp/server.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <vector>

namespace reelcut {

namespace {

// Far above the 25 s the clients ask for; a longer wait only holds a thread.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::seconds(60);

// A decimal u64, a leading "+" allowed as in every number this program reads; anything else,
// overflow included, is 0.
std::uint64_t number_or_zero(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1); // from_chars itself refuses a sign, so "++1" and "+-1" stay 0
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must parse: "+12" gives 12, "12x" stops before the x and gives 0, and an
    // empty string fails from_chars and gives 0.
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

struct ConsoleQuery {
    std::uint64_t since = 0;
    std::uint64_t wait_ms = 0;
};

// Only since= and wait= count, with no percent-decoding; a key given twice keeps its last value.
// For example, "?since=5&wait=25000" gives since 5 and wait 25000.
ConsoleQuery parse_query(const std::string& url) {
    ConsoleQuery query;
    const auto mark = url.find('?');
    if (mark == std::string::npos) {
        return query;
    }
    std::string_view rest = std::string_view(url).substr(mark + 1);
    while (true) {
        const auto amp = rest.find('&');
        // For the last piece amp is npos, so substr takes the rest of the string.
        const std::string_view piece = rest.substr(0, amp);
        if (piece.starts_with("since=")) {
            query.since = number_or_zero(piece.substr(6));
        } else if (piece.starts_with("wait=")) {
            query.wait_ms = number_or_zero(piece.substr(5));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    return query;
}

void collect(const ConsoleLog& log, std::uint64_t since, std::vector<std::string>& out) {
    for (const auto& entry : log.buffer) {
        // The test is strictly greater, and seq starts at 1, so since=0 returns every entry still
        // buffered.
        if (entry.seq > since) {
            out.push_back(entry.text);
        }
    }
}

// The escaped size of `c` inside a JSON string (compact JSON holds no raw control characters).
std::size_t escaped_size(char c) {
    return c == '"' || c == '\\' ? 2 : static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
}

} // namespace

// Takes an already compact JSON value and returns it unchanged when it fits. Otherwise it returns
// a JSON string literal holding a prefix of that text followed by the marker, which records the
// original byte count.
std::string console_message_text(std::string compact) {
    if (compact.size() <= ConsoleLog::kMaxMessageBytes) {
        return compact;
    }
    const std::string marker = "\u2026 [cut: " + std::to_string(compact.size()) + " bytes]";
    // Room for the quotes and the marker; the kept part ends on a character boundary.
    const std::size_t room = ConsoleLog::kMaxMessageBytes - 2 - marker.size();
    std::size_t end = 0;
    // Stops at the first character whose escaped size would pass `room`; end then indexes the
    // first byte dropped, or equals the size when everything fits.
    for (std::size_t used = 0; end < compact.size(); ++end) {
        used += escaped_size(compact[end]);
        if (used > room) {
            break;
        }
    }
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut never splits a multi-byte
    // character. When end equals the size, compact[end] is the string's terminating null, which is
    // not a continuation byte.
    while (end > 0 && (static_cast<unsigned char>(compact[end]) & 0xC0) == 0x80) {
        --end;
    }
    compact.resize(end);
    compact += marker;
    return json_string(compact);
}

std::shared_ptr<ConsoleLog> new_console_log() {
    return std::make_shared<ConsoleLog>();
}

Status console_post(http::Request request, ConsoleLog& log) {
    auto body = take_compact_json_body(request);
    if (!body) {
        return fail(body.error());
    }
    if (!*body) {
        return {}; // answered 400, 413 or 500
    }
    std::string text = console_message_text(std::move(**body));
    write_fd(1,
             "[ui-console] " + display_path(text) + "\n"); // one log line, whatever the page sent
    {
        std::lock_guard lock(log.mutex);
        // Incremented before the entry is stored, so the first entry gets seq 1.
        ++log.seq;
        log.bytes += text.size();
        log.buffer.push_back(ConsoleEntry{std::move(text), log.seq});
        // Evicts from the oldest end until both the entry count and the byte total fit their caps.
        while (log.buffer.size() > ConsoleLog::kCapacity || log.bytes > ConsoleLog::kMaxBytes) {
            log.bytes -= log.buffer.front().text.size();
            log.buffer.pop_front();
        }
    }
    // Notifies after the lock is released, so woken pollers do not block at once on the mutex.
    log.stored.notify_all();
    return request.respond(json_response(200, R"({"ok":true})"));
}

Status console_get(http::Request request, ConsoleLog& log, const std::string& url) {
    const ConsoleQuery query = parse_query(url);
    std::vector<std::string> messages;
    std::uint64_t seq = 0;
    {
        std::unique_lock lock(log.mutex);
        collect(log, query.since, messages);
        // Waits only when nothing is new; wait=0 answers at once, possibly with an empty list.
        if (messages.empty() && query.wait_ms > 0) {
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(
                                      std::min<std::uint64_t>(query.wait_ms, kLongestWait.count()));
            // The predicate collects again from scratch on each wake, since entries may have been
            // evicted or cleared in the meantime.
            const PollEnd end = wait_for_client(lock, log.stored, deadline, request, [&] {
                messages.clear();
                collect(log, query.since, messages);
                return !messages.empty() || log.closing;
            });
            if (end == PollEnd::client_gone) {
                return {}; // nobody to answer
            }
        }
        // Read under the same lock as the messages, so a client can pass it back as its next since
        // without skipping or repeating entries.
        seq = log.seq;
    }
    // Each stored message is already a JSON value, so the messages are joined raw into the array.
    std::string out = "{\"ok\":true,\"seq\":" + std::to_string(seq) + ",\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += messages[i];
    }
    out += "]}";
    return request.respond(json_response(200, std::move(out)));
}

// Setting closing makes the predicate of every current and later long poll true, so those waits
// end at once.
void console_close(ConsoleLog& log) {
    {
        std::lock_guard lock(log.mutex);
        log.closing = true;
    }
    log.stored.notify_all();
}

// seq is left as it is, so a poll's since still compares correctly with entries posted later.
Status console_clear(http::Request request, ConsoleLog& log) {
    {
        std::lock_guard lock(log.mutex);
        log.buffer.clear();
        log.bytes = 0;
    }
    return request.respond(json_response(200, R"({"ok":true})"));
}

} // namespace reelcut
