// The hMETIS hypergraph file reader: header and hyperedge lines checked as they are read, every
// refusal naming its line.
#include "hgr_reader.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nembra_host {
namespace {

// Carriage return counts as blank because lines are cut at the line feed alone, so files with CRLF
// endings parse too.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Walks the lines of the text, numbering them from 1.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line without its end; false at the end of the text. A line ends at a line feed, a
  // carriage return followed by a line feed, or a carriage return alone.
  bool next(std::string_view& line) {
    if (at_ >= text_.size()) return false;
    std::size_t end = text_.find_first_of("\r\n", at_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(at_, end - at_);
    at_ = end + 1;
    if (end < text_.size() && text_[end] == '\r' && at_ < text_.size() && text_[at_] == '\n') ++at_;
    ++number_;
    return true;
  }
  // The number of the last line returned (0 before the first).
  std::uint64_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::uint64_t number_ = 0;
};

// The decimal counts of one line, one at a time.
class Counts {
 public:
  explicit Counts(std::string_view line) : line_(line) {}
  enum Status { kNumber, kEnd, kBad };
  // kNumber with the value, kEnd after the last one, kBad with `what` set.
  Status next(std::uint32_t& value, std::string& what) {
    while (at_ < line_.size() && is_blank(line_[at_])) ++at_;
    if (at_ >= line_.size()) return kEnd;
    std::uint64_t v = 0;
    while (at_ < line_.size() && !is_blank(line_[at_])) {
      const char c = line_[at_];
      if (c < '0' || c > '9') {
        what = "unexpected character " + shown(c) + " (only decimal counts, blanks and '%' comment lines)";
        return kBad;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after every digit, so `v` cannot overflow 64 bits however long the token is:
      // 4294967296 is refused at its tenth digit.
      if (v > 0xFFFFFFFFull) {
        what = "a count above 4294967295";
        return kBad;
      }
      ++at_;
    }
    value = static_cast<std::uint32_t>(v);
    return kNumber;
  }

 private:
  static std::string shown(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Visible ASCII is shown in quotes, other bytes in hexadecimal, so a NUL byte reads 0x00 in
    // the message.
    if (u > 0x20 && u < 0x7F) return std::string("'") + c + "'";
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", u);
    return b;
  }
  std::string_view line_;
  std::size_t at_ = 0;
};

bool is_comment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  // Blanks may stand before the '%'.
  return i < line.size() && line[i] == '%';
}

bool is_empty(std::string_view line) {
  for (char c : line)
    if (!is_blank(c)) return false;
  return true;
}

// The next line that is not a comment; false at the end of the text.
bool next_content(Lines& lines, std::string_view& line) {
  // Empty lines are returned as content. One before the header fails for lack of counts, and one
  // among the hyperedges fails as a hyperedge without nodes.
  while (lines.next(line))
    if (!is_comment(line)) return true;
  return false;
}

// Returns false so that callers can report and leave in one statement.
bool fail(std::string& error, std::uint64_t line, const std::string& what) {
  error = "line " + std::to_string(line) + ": " + what;
  return false;
}

bool parse_header(std::string_view line, std::uint64_t number, HgrHypergraph& out, std::string& error,
                  std::uint32_t max_count) {
  Counts counts(line);
  std::uint32_t fields[3];
  int n = 0;
  std::string what;
  for (;;) {
    std::uint32_t v;
    const Counts::Status s = counts.next(v, what);
    if (s == Counts::kBad) return fail(error, number, "in the header: " + what);
    if (s == Counts::kEnd) break;
    if (n == 3) return fail(error, number, "the header has more than three fields");
    fields[n++] = v;
  }
  if (n < 2) return fail(error, number, "the header needs two counts, '<hyperedges> <nodes>'");
  if (n == 3) {
    const std::uint32_t fmt = fields[2];
    if (fmt == 1 || fmt == 10 || fmt == 11)
      return fail(
          error, number,
          "weighted hypergraphs (format " + std::to_string(fmt) + ") are not supported; only the unweighted form");
    return fail(error, number, "unknown format field " + std::to_string(fmt) + " in the header");
  }
  for (int i = 1; i >= 0; --i)
    if (fields[i] > max_count)
      return fail(error, number,
                  "the header asks for " + std::to_string(fields[i]) + (i == 1 ? " nodes" : " hyperedges") +
                      ", more than the " + std::to_string(max_count) + " that can be read here");
  if (fields[0] == 0) return fail(error, number, "the header has 0 hyperedges; an instance needs at least one");
  out.num_hyperedges = fields[0];
  out.num_nodes = fields[1];
  return true;
}

}  // namespace

bool parse_hgr(std::string_view text, HgrHypergraph& out, std::string& error, std::uint32_t max_count) {
  out = HgrHypergraph{};
  Lines lines(text);
  std::string_view line;
  if (!next_content(lines, line)) return fail(error, lines.number() + 1, "the file ends before the header");
  if (!parse_header(line, lines.number(), out, error, max_count)) return false;

  // last_seen[v] is 1 + the index of the last hyperedge that named node v: it finds a node named
  // twice in one hyperedge in constant time.
  std::vector<std::uint32_t> last_seen(out.num_nodes, 0);
  out.hyperedge_offsets.push_back(0);
  std::string what;
  for (std::uint32_t h = 0; h < out.num_hyperedges; ++h) {
    if (!next_content(lines, line))
      return fail(error, lines.number() + 1,
                  "the file ends after " + std::to_string(h) + " of the header's " +
                      std::to_string(out.num_hyperedges) + " hyperedges");
    Counts counts(line);
    const std::size_t first = out.hyperedge_nodes.size();
    for (;;) {
      std::uint32_t v;
      const Counts::Status s = counts.next(v, what);
      if (s == Counts::kBad) return fail(error, lines.number(), what);
      if (s == Counts::kEnd) break;
      if (v == 0 || v > out.num_nodes)
        return fail(error, lines.number(),
                    "node " + std::to_string(v) + " is outside 1.." + std::to_string(out.num_nodes));
      if (last_seen[v - 1] == h + 1)
        return fail(error, lines.number(), "node " + std::to_string(v) + " appears twice in this hyperedge");
      last_seen[v - 1] = h + 1;
      if (out.hyperedge_nodes.size() == 0xFFFFFFFFu) return fail(error, lines.number(), "more than 4294967295 pins");
      out.hyperedge_nodes.push_back(v - 1);
    }
    if (out.hyperedge_nodes.size() == first)
      return fail(error, lines.number(), "hyperedge " + std::to_string(h + 1) + " has no nodes");
    out.hyperedge_offsets.push_back(static_cast<std::uint32_t>(out.hyperedge_nodes.size()));
  }
  // After the last hyperedge only comments and empty lines may follow (no weight lines in the
  // unweighted form).
  while (lines.next(line)) {
    if (is_comment(line) || is_empty(line)) continue;
    return fail(error, lines.number(),
                "more lines than the header's " + std::to_string(out.num_hyperedges) + " hyperedges");
  }
  return true;
}

// Appends to `out` without clearing it, so pass an empty string to get just the file.
bool read_file_bytes(const std::string& path, std::string& out, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error, and ferror tells them apart. errno is saved
  // because fclose may change it.
  const bool failed = std::ferror(f) != 0;
  const int saved = errno;
  std::fclose(f);
  if (failed) error = "cannot read " + path + ": " + std::strerror(saved);
  return !failed;
}

std::uint32_t affordable_count() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // If sysconf cannot answer, physical memory sets no bound.
  std::uint64_t bytes = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : UINT64_MAX;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit l;
    // The lowest finite limit wins; one that cannot be read is ignored.
    if (getrlimit(resource, &l) == 0 && l.rlim_cur != RLIM_INFINITY && l.rlim_cur < bytes) bytes = l.rlim_cur;
  }
  const std::uint64_t count = bytes / kBytesPerNode;
  // 16 GiB gives 268435456 at 64 bytes per node; larger results are capped to fit 32 bits.
  return count < 0xFFFFFFFFull ? static_cast<std::uint32_t>(count) : 0xFFFFFFFFu;
}

bool read_hgr_file(const std::string& path, HgrHypergraph& out, std::string& error) {
  std::string text;
  if (!read_file_bytes(path, text, error)) return false;
  if (!parse_hgr(text, out, error, affordable_count())) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace nembra_host
