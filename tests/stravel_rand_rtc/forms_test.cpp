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

// Checks one error through each way of printing it: debug, display, display with the alternate
// flag, and an output stream.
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
  // The bar after the error shows what happens to the width. If printing the error left the width
  // of 60 set, the bar would be padded with stars and the comparison would fail.
  os << std::setw(60) << std::setfill('*') << std::left << e << "|";
  EXPECT_EQ(os.str(), want + "|") << "width and fill must not reach the printed form";
}

TEST(VendorErrorForms, CurandStatusesPrintByName) {
  // The last case, 107, has no name in the table, so the number is printed inside the type's name
  // instead.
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
  // The alternate debug form puts the field on its own line, indented by four spaces and followed
  // by a comma.
  support::Text alt;
  CurandError{103}.debug_fmt(alt, true);
  EXPECT_EQ(str(alt), "CurandError(\n    CURAND_STATUS_TYPE_ERROR,\n)");
}

TEST(VendorErrorForms, NvrtcCodesPrintByNameAndPastTheTable) {
  // 12 is the last code with a name and 13 the first without one. The largest 32-bit value shows
  // that the code prints as unsigned: 4294967295, not -1.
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
  // The error takes over the option list, so the texts are first copied into a vector that can be
  // moved in. The code is fixed at 6, the compilation error.
  support::Vec<support::Text> v;
  for (std::string_view o : options) v.push(support::Text(o));
  return CompileError::compile(NvrtcError{6}, std::move(v), log);
}

// Returns the debug form after checking that the display form and the stream output equal it, so
// each caller compares one string and covers all three.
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
  // The accessor gives the raw bytes; escaping belongs to the printed form only.
  EXPECT_EQ(e.log(), "it's \"bad\"\\\n\t\r\x01\xc3\xa9~\x7f");
}

TEST(CompileErrorForms, EmptyOptionsAndLogAndTheSingleCodeVariants) {
  EXPECT_EQ(printed(failed_compile({}, "")),
            "CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: [], log: \"\" }");
  // The variants from here on hold a single code and print it inside the variant's name, with no
  // options or log.
  EXPECT_EQ(printed(CompileError::get_ptx(NvrtcError{4})), "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))");
  EXPECT_EQ(printed(CompileError::creation(NvrtcError{3})), "CreationError(NvrtcError(NVRTC_ERROR_INVALID_INPUT))");
  EXPECT_EQ(printed(CompileError::get_log(NvrtcError{1})), "GetLogError(NvrtcError(NVRTC_ERROR_OUT_OF_MEMORY))");
  EXPECT_EQ(printed(CompileError::destroy(NvrtcError{11})), "DestroyError(NvrtcError(NVRTC_ERROR_INTERNAL_ERROR))");
}

// --- Ptx::to_src -----------------------------------------------------------------------------

std::string write_temp(const std::string& bytes) {
  // mkstemp writes the chosen name over the X characters, so the path must be a writable array.
  // The file stays on disk until the caller removes it.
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

  // Compiled text ends at its first NUL: of these 13 bytes the eight before it are kept and "tail"
  // is dropped. A lone NUL therefore gives an empty text, and bytes without a NUL are used whole.
  EXPECT_EQ(str(Ptx::compiled(std::string_view(".entry k\0tail", 13)).to_src()), ".entry k");
  EXPECT_EQ(str(Ptx::compiled(std::string_view("\0", 1)).to_src()), "");
  EXPECT_EQ(str(Ptx::compiled("no terminator").to_src()), "no terminator");

  const std::string text = "// kernel \xe2\x82\xac text\n" + std::string(40000, 'x');  // longer than one read
  std::string path = write_temp(text);
  EXPECT_EQ(str(Ptx::file_path(path).to_src()), text);
  std::remove(path.c_str());
}

// One way to make to_src fail. The Ptx is built by a function so that this happens inside the
// child process, and message is the text expected after the panic's first line.
struct ToSrcFault {
  const char* name;
  std::function<Ptx()> make;
  std::string message;
};

TEST(PtxToSrc, UnreadableTextIsAnExpectationFault) {
  std::string bad_file = write_temp("ok \xff\xfe");
  const std::string head = "Unable to read ptx from file.: ";
  // In CompiledNotUtf8 the literal is split because \xffc would be read as one hex escape. The
  // last case ends in the middle of a three-byte character: error_len is None because the text is
  // cut at the NUL before it is decoded, so the decoder sees the input end there, not a wrong
  // byte.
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
    // The fault ends the process, so each case runs in a child whose exit status and output are
    // then checked.
    auto r = in_child([&] { (void)c.make().to_src(); }, 2);
    EXPECT_EQ(r.status, 101);
    const std::string prefix = "\nthread '<unnamed>' panicked at stravel/src/nvrtc/safe:";
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    // The rest of the first line holds the source position and is skipped unchecked; everything
    // after its line break must be the message and one newline, with nothing added.
    std::size_t nl = r.out.find('\n', prefix.size());
    EXPECT_EQ(r.out.substr(nl + 1), c.message + "\n");
  }
  // Removed only after the loop, since the FileNotUtf8 case reads it from the child.
  std::remove(bad_file.c_str());
}

}  // namespace
