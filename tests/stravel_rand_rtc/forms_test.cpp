// Printed forms of the cuRAND and NVRTC errors and of CompileError, the option texts of
// CompileSettings, and the kernel text of every Ptx form. Nothing here opens a vendor library.
#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "../stravel_safe/harness.h"
#include "stravel/curand/error.h"
#include "stravel/nvrtc/error.h"
#include "stravel/nvrtc/safe.h"

namespace {

using stravel::curand::result::CurandError;
using stravel::nvrtc::result::NvrtcError;
using stravel::nvrtc::safe::CompileError;
using stravel::nvrtc::safe::CompileSettings;
using stravel::nvrtc::safe::Ptx;
using stravel_safe_test::in_child;

std::string str(const support::Text& t) { return std::string(t.view()); }

// Works for an error type with debug_fmt, display_fmt and a stream operator, and holds all of them
// to one exact text, so the two formats cannot drift apart unnoticed.
template <class E>
void expect_printed_as(const E& e, const std::string& want) {
  support::Text debug, display, display_alt;
  e.debug_fmt(debug);
  e.display_fmt(display);
  e.display_fmt(display_alt, true);
  EXPECT_EQ(str(debug), want);
  EXPECT_EQ(str(display), want);
  EXPECT_EQ(str(display_alt), want) << "the alternate flag must not reach the printed form";
  std::ostringstream os;
  // The texts passed here are shorter than 60 characters, so an honoured width would add asterisks
  // before the bar. The bar also shows that the width was used up: a width still pending after the
  // error would pad the bar itself with 59 asterisks.
  os << std::setw(60) << std::setfill('*') << std::left << e << "|";
  EXPECT_EQ(os.str(), want + "|") << "width and fill must not reach the printed form";
}

TEST(VendorErrorForms, CurandStatusesPrintByName) {
  // The last row is a code without a name in the table: 107 prints as curandStatus_t(107) instead
  // of being rejected or mapped to a neighbour.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "CurandError(CURAND_STATUS_SUCCESS)"},
      {102, "CurandError(CURAND_STATUS_ALLOCATION_FAILED)"},
      {105, "CurandError(CURAND_STATUS_LENGTH_NOT_MULTIPLE)"},
      {203, "CurandError(CURAND_STATUS_INITIALIZATION_FAILED)"},
      {999, "CurandError(CURAND_STATUS_INTERNAL_ERROR)"},
      {107, "CurandError(curandStatus_t(107))"},
  };
  for (auto [status, want] : cases) {
    SCOPED_TRACE(status);
    expect_printed_as(CurandError{status}, want);
  }
  // The alternate flag does count for the debug form, which then puts the inner value on its own
  // line with four spaces and a trailing comma. That is why the helper above passes the flag to
  // display_fmt only.
  support::Text alt;
  CurandError{103}.debug_fmt(alt, true);
  EXPECT_EQ(str(alt), "CurandError(\n    CURAND_STATUS_TYPE_ERROR,\n)");
}

TEST(VendorErrorForms, NvrtcCodesPrintByNameAndPastTheTable) {
  // 12 is the last code printed by name and 13 the first printed as a number. The largest 32-bit
  // value shows that the number is printed unsigned, as 4294967295 and not as -1.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "NvrtcError(NVRTC_SUCCESS)"},
      {6, "NvrtcError(NVRTC_ERROR_COMPILATION)"},
      {12, "NvrtcError(NVRTC_ERROR_TIME_FILE_WRITE_FAILED)"},
      {13, "NvrtcError(nvrtcResult(13))"},
      {0xffffffffu, "NvrtcError(nvrtcResult(4294967295))"},
  };
  for (auto [code, want] : cases) {
    SCOPED_TRACE(code);
    expect_printed_as(NvrtcError{code}, want);
  }
}

// Builds the error of a failed compile from literal option texts and log bytes.
CompileError failed_compile(std::initializer_list<std::string_view> options, std::string_view log) {
  support::Vec<support::Text> v;
  for (std::string_view o : options) v.push(support::Text(o));
  // The code is fixed at 6, so the texts expected from this helper all begin with
  // NVRTC_ERROR_COMPILATION and differ only in the options and the log.
  return CompileError::compile(NvrtcError{6}, std::move(v), log);
}

// Compares the display and stream forms with the debug form and returns the debug text, so a
// caller's single comparison covers all three. The width of 300 is larger than the texts used
// here, so padding would show up.
std::string printed(const CompileError& e) {
  support::Text debug, display;
  e.debug_fmt(debug);
  e.display_fmt(display);
  EXPECT_EQ(str(display), str(debug));
  std::ostringstream os;
  os << std::setw(300) << e;
  EXPECT_EQ(os.str(), str(debug));
  return str(debug);
}

TEST(CompileErrorForms, OptionsEscapePerCharacterAndTheLogPerByte) {
  // The single quote stays as it is in an option and is escaped in the log; bytes outside
  // printable ASCII are \u{..} in options and \x.. in the log.
  CompileError e = failed_compile({"-DQ='a'", "-DS=\"x\\y\"", "tab\there", "\x01", "caf\xc3\xa9"},
                                  "it's \"bad\"\\\n\t\r\x01\xc3\xa9~\x7f");
  EXPECT_EQ(printed(e),
            "CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: [\"-DQ='a'\", "
            "\"-DS=\\\"x\\\\y\\\"\", \"tab\\there\", \"\\u{1}\", \"caf\xc3\xa9\"], "
            "log: \"it\\'s \\\"bad\\\"\\\\\\n\\t\\r\\x01\\xc3\\xa9~\\x7f\" }");
  // Escaping belongs to printing only; log() gives back the bytes as they were passed in.
  EXPECT_EQ(e.log(), "it's \"bad\"\\\n\t\r\x01\xc3\xa9~\x7f");
}

// An option is decoded as UTF-8 and escaped per character by its general category; the cases sit
// on the edges of the ranges that are not printable. A byte that does not begin a well-formed
// sequence prints as \x.. and decoding resumes at the next byte.
TEST(CompileErrorForms, OptionCharactersEscapeByUnicodeCategory) {
  // A view made from a plain literal stops at the first NUL, so the row with an embedded NUL has
  // to give its length of 3 itself.
  struct Case {
    const char* name;
    std::string_view option;
    std::string_view printed;
  };
  const Case cases[] = {
      {"U+001F control", "\x1f", "\\u{1f}"},
      {"U+0020 space", " ", " "},
      {"U+007E tilde", "~", "~"},
      {"U+007F delete", "\x7f", "\\u{7f}"},
      {"U+0085 next line", "\xc2\x85", "\\u{85}"},
      {"U+009F control", "\xc2\x9f", "\\u{9f}"},
      {"U+00A0 no-break space", "\xc2\xa0", "\\u{a0}"},
      {"U+00A1 after it", "\xc2\xa1", "\xc2\xa1"},
      {"U+00AC before soft hyphen", "\xc2\xac", "\xc2\xac"},
      {"U+00AD soft hyphen", "\xc2\xad", "\\u{ad}"},
      {"U+00AE after it", "\xc2\xae", "\xc2\xae"},
      {"U+0377 assigned", "\xcd\xb7", "\xcd\xb7"},
      {"U+0378 unassigned", "\xcd\xb8", "\\u{378}"},
      {"U+200B zero width space", "\xe2\x80\x8b", "\\u{200b}"},
      {"U+2027 before line separator", "\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"U+2028 line separator", "\xe2\x80\xa8", "\\u{2028}"},
      {"U+2029 paragraph separator", "\xe2\x80\xa9", "\\u{2029}"},
      {"U+202F narrow no-break space", "\xe2\x80\xaf", "\\u{202f}"},
      {"U+2030 after it", "\xe2\x80\xb0", "\xe2\x80\xb0"},
      {"U+3000 ideographic space", "\xe3\x80\x80", "\\u{3000}"},
      {"U+D7FB assigned", "\xed\x9f\xbb", "\xed\x9f\xbb"},
      {"U+D7FC unassigned", "\xed\x9f\xbc", "\\u{d7fc}"},
      {"U+E000 private use", "\xee\x80\x80", "\\u{e000}"},
      {"U+F8FF private use end", "\xef\xa3\xbf", "\\u{f8ff}"},
      {"U+F900 after it", "\xef\xa4\x80", "\xef\xa4\x80"},
      {"U+FEFF byte order mark", "\xef\xbb\xbf", "\\u{feff}"},
      {"U+FFFD replacement", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"U+FFFF noncharacter", "\xef\xbf\xbf", "\\u{ffff}"},
      {"U+1F600 emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"U+323AF assigned in 15.0", "\xf0\xb2\x8e\xaf", "\xf0\xb2\x8e\xaf"},
      {"U+323B0 unassigned", "\xf0\xb2\x8e\xb0", "\\u{323b0}"},
      {"U+E0001 language tag", "\xf3\xa0\x80\x81", "\\u{e0001}"},
      {"U+10FFFF last", "\xf4\x8f\xbf\xbf", "\\u{10ffff}"},
      {"NUL", std::string_view("a\0b", 3), "a\\0b"},
      {"surrogate bytes", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"stray continuation", "a\x80z", "a\\x80z"},
      {"overlong", "\xc0\xaf", "\\xc0\\xaf"},
      {"truncated, then ASCII", "\xe2\x82" "A", "\\xe2\\x82A"},
      {"truncated at the end", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"invalid lead", "\xff", "\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One option and an empty log leave the escaped option as the only part of the text that
    // changes from row to row.
    CompileError e = failed_compile({c.option}, "");
    EXPECT_EQ(printed(e), "CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: [\"" +
                              std::string(c.printed) + "\"], log: \"\" }");
  }
}

TEST(CompileErrorForms, EmptyOptionsAndLogAndTheSingleCodeVariants) {
  EXPECT_EQ(printed(failed_compile({}, "")),
            "CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: [], log: \"\" }");
  // These four kinds carry a code but no options or log, so they print as a name wrapped around
  // the NVRTC error.
  EXPECT_EQ(printed(CompileError::get_ptx(NvrtcError{4})), "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
  EXPECT_EQ(printed(CompileError::creation(NvrtcError{3})), "CreationError(NvrtcError(NVRTC_ERROR_INVALID_INPUT))");
  EXPECT_EQ(printed(CompileError::get_log(NvrtcError{1})), "GetLogError(NvrtcError(NVRTC_ERROR_OUT_OF_MEMORY))");
  EXPECT_EQ(printed(CompileError::destroy(NvrtcError{11})), "DestroyError(NvrtcError(NVRTC_ERROR_INTERNAL_ERROR))");
}

// --- Ptx::to_src -----------------------------------------------------------------------------

std::string write_temp(const std::string& bytes) {
  // mkstemp writes the chosen name over the six X characters, so the path must be a writable array
  // and not a pointer to a literal. The file stays on disk until the caller removes it.
  char path[] = "/tmp/nembra_ptx_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

TEST(PtxToSrc, EveryFormGivesItsText) {
  Ptx source = Ptx::source(".version 8.0\n");
  support::Text a = source.to_src();
  EXPECT_EQ(str(a), ".version 8.0\n");
  EXPECT_NE(static_cast<const void*>(a.data()), static_cast<const void*>(source.ptr)) << "a copy, not a view";

  // Compiled text ends at the first NUL: of these 13 bytes the first 8 are returned and the NUL
  // and "tail" are dropped. Without a NUL the whole range is the text, and a lone NUL gives an
  // empty one.
  EXPECT_EQ(str(Ptx::compiled(std::string_view(".entry k\0tail", 13)).to_src()), ".entry k");
  EXPECT_EQ(str(Ptx::compiled(std::string_view("\0", 1)).to_src()), "");
  EXPECT_EQ(str(Ptx::compiled("no terminator").to_src()), "no terminator");

  // The three-byte character in the first line shows that valid text outside ASCII passes the
  // UTF-8 check unchanged.
  const std::string text = "// kernel \xe2\x82\xac text\n" + std::string(40000, 'x');  // longer than one read
  std::string path = write_temp(text);
  EXPECT_EQ(str(Ptx::file_path(path).to_src()), text);
  std::remove(path.c_str());
}

// The Ptx is built by a function, so that both building and reading it happen inside the child
// process. The message is an owned string because some rows join it from a common head.
struct ToSrcFault {
  const char* name;
  std::function<Ptx()> make;
  std::string message;
};

TEST(PtxToSrc, UnreadableTextIsAnExpectationFault) {
  // The file has to exist until the loop has finished, since one row opens it by this path in its
  // child.
  std::string bad_file = write_temp("ok \xff\xfe");
  const std::string head = "Unable to read ptx from file.: ";
  // The UTF-8 rows tell a wrong byte from a missing one. In "ab\xffc" two bytes are valid and one
  // is wrong. In e2 28 a1 the 28 cannot continue e2, so only one byte is at fault. In "x\xe2\x82"
  // the text ends at the NUL before the sequence is complete, which gives error_len None.
  const ToSrcFault cases[] = {
      {"MissingFile", [] { return Ptx::file_path("/nonexistent/nembra.ptx"); },
       head + "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
      {"Directory", [] { return Ptx::file_path("/tmp"); },
       head + "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }"},
      {"FileNotUtf8", [&] { return Ptx::file_path(bad_file); },
       head + "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }"},
      {"PathWithNul", [] { return Ptx::file_path(std::string_view("/tmp\0x", 6)); },
       head + "Error { kind: InvalidInput, message: \"file name contained an unexpected NUL byte\" }"},
      {"CompiledNotUtf8", [] { return Ptx::compiled(std::string_view("ab\xff" "c\0", 5)); },
       "Unable to convert bytes to str.: Utf8Error { valid_up_to: 2, error_len: Some(1) }"},
      {"CompiledBadContinuation", [] { return Ptx::compiled(std::string_view("\xe2\x28\xa1\0", 4)); },
       "Unable to convert bytes to str.: Utf8Error { valid_up_to: 0, error_len: Some(1) }"},
      {"CompiledTruncatedBeforeNul", [] { return Ptx::compiled(std::string_view("x\xe2\x82\0", 4)); },
       "Unable to convert bytes to str.: Utf8Error { valid_up_to: 1, error_len: None }"},
  };
  for (const ToSrcFault& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault ends the process with status 101, so each row runs in a child and the parent
    // checks the status and the text it wrote.
    auto r = in_child([&] { (void)c.make().to_src(); }, 2);
    EXPECT_EQ(r.status, 101);
    const std::string prefix = "\nthread '<unnamed>' panicked at stravel/src/nvrtc/safe:";
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    // The prefix itself starts with a newline, so the search begins after it. The rest of the
    // location line is skipped and only the message below it is compared.
    std::size_t nl = r.out.find('\n', prefix.size());
    EXPECT_EQ(r.out.substr(nl + 1), c.message + "\n");
  }
  std::remove(bad_file.c_str());
}

}  // namespace
