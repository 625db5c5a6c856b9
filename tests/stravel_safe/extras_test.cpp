// Function queries, external memory, stream capture with graphs, and the profiler against the CPU
// stand-in driver: the calls each makes, what it binds, and where its failures go.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "harness.h"
#include "stravel/driver/safe/external_memory.h"
#include "stravel/driver/safe/graph.h"
#include "stravel/driver/safe/profile.h"

namespace stravel_safe_test {
namespace {

using U32Slice = CudaSlice<std::uint32_t>;

// Put in by hand through store_error. It differs from the statuses that driver calls return in
// these tests, so seeing it tells that the stored error was reported and not a new one.
constexpr std::uint32_t kPending = 999;

// The arguments of a logged call after its first `outputs` ones, handles renamed.
std::string logged_args(const std::string& line, int outputs, const std::map<std::uint64_t, std::string>& names) {
  // For "cuX(0x10, F, 4, 256) -> 0" with one output this gives "F, 4, 256": the part between the
  // brackets without its first item. The output arguments are dropped because they are addresses
  // that change from run to run.
  const std::string l = rename_handles(line, names);
  const std::size_t open = l.find('(');
  const std::size_t close = l.rfind(") -> ");
  std::string args = l.substr(open + 1, close - open - 1);
  for (int i = 0; i < outputs; ++i) {
    const std::size_t comma = args.find(", ");
    // When no comma is left, the last argument was an output too, and the result is empty.
    args = comma == std::string::npos ? "" : args.substr(comma + 2);
  }
  return args;
}

// The 4 is the length of the arrow with its two spaces, so what remains is the status alone.
std::string logged_status(const std::string& line) { return line.substr(line.rfind(" -> ") + 4); }

// Gives 49152 bytes for 768 threads, exactly the 48 KiB a block may have, and 64 KiB for 1024
// threads, which is too much. Its address is also looked for in the log, to show that the routine
// reaches the driver.
std::size_t smem_64_per_thread(int block_size) { return static_cast<std::size_t>(block_size) * 64; }

// ---- Function queries -----------------------------------------------------------------------

struct QueryCase {
  const char* name;
  // Runs the query; the answer's values, or the error code as the only value when `fails`.
  std::function<std::vector<std::int64_t>(const CudaFunction&, const CudaStream&)> run;
  const char* call;
  int outputs;       // leading output arguments of the driver call
  std::string args;  // the rest, F = the function, R = the routine; a trailing "*" matches anything
  std::vector<std::int64_t> answer;
  // A failing row holds its code here and in answer, because values() turns an error into its
  // code.
  std::uint32_t status = 0;
};

// Brings every kind of result to one list type, so a single table can hold them. An error looks
// the same as a value: {1} is the cluster size in one row and error 1 in another, so the status in
// the log has to be compared as well.
template <class T>
std::vector<std::int64_t> values(const Result<T>& r) {
  if (r.is_err()) return {static_cast<std::int64_t>(r.error().code)};
  if constexpr (std::is_same_v<T, result::occupancy::BlockSize>) {
    return {r.value().min_grid_size, r.value().block_size};
  } else {
    return {static_cast<std::int64_t>(r.value())};
  }
}
std::vector<std::int64_t> values(const Result<void>& r) {
  if (r.is_err()) return {static_cast<std::int64_t>(r.error().code)};
  return {};
}

// The stand-in's device: 16 multiprocessors of 2048 threads, at most 32 blocks and 96 KiB of
// shared memory each, at most 1024 threads and 48 KiB per block; clusters of one block.
const std::vector<QueryCase>& query_cases() {
  // Some answers worked out: 4 blocks share 96 KiB, which leaves 24 KiB each; 9 blocks of 256
  // threads need 2304 of 2048 threads and do not fit, so 0. With the limit of 100, blocks of 64
  // threads reach both the 32 blocks and the 2048 threads of a multiprocessor.
  static const std::vector<QueryCase> cases = {
      {"AvailableDynamicSmem",
       [](const CudaFunction& f, const CudaStream&) { return values(f.occupancy_available_dynamic_smem_per_block(4, 256)); },
       "cuOccupancyAvailableDynamicSMemPerBlock", 1, "F, 4, 256", {24 * 1024}},
      {"AvailableDynamicSmemMoreBlocksThanFit",
       [](const CudaFunction& f, const CudaStream&) { return values(f.occupancy_available_dynamic_smem_per_block(9, 256)); },
       "cuOccupancyAvailableDynamicSMemPerBlock", 1, "F, 9, 256", {0}},
      {"MaxActiveBlocksFlagsAbsent",
       [](const CudaFunction& f, const CudaStream&) { return values(f.occupancy_max_active_blocks_per_multiprocessor(256, 0)); },
       "cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", 1, "F, 256, 0, 0", {8}},
      {"MaxActiveBlocksSharedMemoryBound",
       [](const CudaFunction& f, const CudaStream&) {
         // Threads alone would allow 2048 / 256 = 8 blocks, but 96 KiB / 32 KiB allows only 3, and
         // the smaller bound wins. The flag given here is logged as 1; the row above leaves it out
         // and logs 0.
         return values(f.occupancy_max_active_blocks_per_multiprocessor(256, 32 * 1024, 1));
       },
       "cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", 1, "F, 256, 32768, 1", {3}},
      {"MaxActiveBlocksZeroBlockSize",
       [](const CudaFunction& f, const CudaStream&) { return values(f.occupancy_max_active_blocks_per_multiprocessor(0, 0)); },
       "cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", 1, "F, 0, 0, 0", {1}, 1},
      {"MaxActiveClusters",
       [](const CudaFunction& f, const CudaStream& s) {
         // Blocks of 512 threads fit 4 times by threads, and 16 KiB each would fit 6 times by
         // memory, so 4 blocks on each of 16 multiprocessors make 64 clusters of one block.
         return values(f.occupancy_max_active_clusters(LaunchShape{4, 1, 1, 512, 1, 1, 16 * 1024}, s));
       },
       "cuOccupancyMaxActiveClusters", 1, "F, *", {4 * 16}},
      {"MaxPotentialBlockSizeNoLimit",
       [](const CudaFunction& f, const CudaStream&) { return values(f.occupancy_max_potential_block_size(nullptr, 0, 0)); },
       "cuOccupancyMaxPotentialBlockSizeWithFlags", 2, "F, 0x0, 0, 0, 0", {2 * 16, 1024}},
      {"MaxPotentialBlockSizeSmallLimit",
       [](const CudaFunction& f, const CudaStream&) { return values(f.occupancy_max_potential_block_size(nullptr, 0, 100)); },
       "cuOccupancyMaxPotentialBlockSizeWithFlags", 2, "F, 0x0, 0, 100, 0", {32 * 16, 64}},
      // 64 bytes per thread: 1024 threads want more than a block may have; 768 fill a
      // multiprocessor with two blocks, and no smaller size does better.
      {"MaxPotentialBlockSizeFromTheRoutine",
       [](const CudaFunction& f, const CudaStream&) {
         return values(f.occupancy_max_potential_block_size(&smem_64_per_thread, 0, 0, 1));
       },
       "cuOccupancyMaxPotentialBlockSizeWithFlags", 2, "F, R, 0, 0, 1", {2 * 16, 768}},
      {"MaxPotentialClusterSize",
       [](const CudaFunction& f, const CudaStream& s) {
         return values(f.occupancy_max_potential_cluster_size(LaunchShape{8, 1, 1, 128, 1, 1, 0}, s));
       },
       "cuOccupancyMaxPotentialClusterSize", 1, "F, *", {1}},
      {"SetAttribute",
       [](const CudaFunction& f, const CudaStream&) {
         return values(f.set_attribute(sys::CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 4096));
       },
       "cuFuncSetAttribute", 0, "F, 8, 4096", {}},
      {"SetCacheConfig",
       [](const CudaFunction& f, const CudaStream&) { return values(f.set_function_cache_config(sys::CU_FUNC_CACHE_PREFER_SHARED)); },
       "cuFuncSetCacheConfig", 0, "F, 1", {}},
      {"SetCacheConfigOutOfRange",
       [](const CudaFunction& f, const CudaStream&) {
         // The value passes through unchecked: the driver sees the 7 and its refusal, status 1,
         // comes back as the error.
         return values(f.set_function_cache_config(static_cast<sys::CUfunc_cache>(7)));
       },
       "cuFuncSetCacheConfig", 0, "F, 7", {1}, 1},
  };
  return cases;
}

// The parameter is an index into query_cases(), which also supplies the test's name.
class FunctionQueries : public DriverTest, public ::testing::WithParamInterface<int> {};

TEST_P(FunctionQueries, PassArgumentsAndLeaveThePendingErrorAlone) {
  const QueryCase& c = query_cases()[GetParam()];
  ModuleRef m = load_test_module();
  CudaFunction f = m->load_function("fill").take();
  StreamRef s = ctx->new_stream().take();
  // Stored only after the module, the function and the stream exist, since a bind made on the way
  // would report the error and clear it.
  ctx->store_error(kPending);
  start_log();
  const std::vector<std::int64_t> got = c.run(f, *s);
  const std::vector<std::string> lines = log_lines();
  nembra_cpu_driver_log_enable(0);

  // One driver call and nothing else: no binding.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(call_name(lines[0]), c.call);
  // Handles and addresses differ from run to run, so they are replaced by fixed names before the
  // texts are compared.
  const std::map<std::uint64_t, std::string> names = {
      {reinterpret_cast<std::uint64_t>(f.function_handle), "F"},
      {reinterpret_cast<std::uint64_t>(&smem_64_per_thread), "R"}};
  const std::string args = logged_args(lines[0], c.outputs, names);
  // The cluster queries pass the address of a launch description, which cannot be known
  // beforehand, so for them only the start "F, " is compared.
  if (!c.args.empty() && c.args.back() == '*') {
    EXPECT_EQ(args.rfind(c.args.substr(0, c.args.size() - 1), 0), 0u) << args;
  } else {
    EXPECT_EQ(args, c.args);
  }
  EXPECT_EQ(logged_status(lines[0]), std::to_string(c.status));
  EXPECT_EQ(got, c.answer);
  // The pending failure is still there, reported by the next bind.
  EXPECT_EQ(ctx->bind_to_thread().code(), kPending);
}

// The table is a static inside a function, so it is built on its first use, whoever asks first.
// The end of the range is exclusive. googletest requires the names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FunctionQueries, ::testing::Range(0, static_cast<int>(query_cases().size())),
                         [](const auto& info) { return std::string(query_cases()[info.param].name); });

// The occupancy answers and the device attributes describe one device.
TEST_F(DriverTest, OccupancyAgreesWithTheDeviceAttributes) {
  ModuleRef m = load_test_module();
  CudaFunction f = m->load_function("noop").take();
  auto attr = [&](std::int32_t a) { return ctx->attribute(a).value(); };
  const std::int32_t sms = attr(16), threads_per_sm = attr(39), threads_per_block = attr(1);
  const std::int32_t smem_per_block = attr(8), smem_per_sm = attr(81), blocks_per_sm = attr(106);
  // Blocks of 32 threads would fit 64 times by threads on the device described above, so here the
  // limit on the number of blocks, 32, is the one that decides. The next check uses the largest
  // block, where the threads decide: 2048 / 1024 = 2.
  EXPECT_EQ(f.occupancy_max_active_blocks_per_multiprocessor(32, 0).value(), blocks_per_sm);
  EXPECT_EQ(f.occupancy_max_active_blocks_per_multiprocessor(threads_per_block, 0).value(),
            threads_per_sm / threads_per_block);
  // One byte more than a block may have gives a count of 0 and not an error.
  EXPECT_EQ(f.occupancy_max_active_blocks_per_multiprocessor(32, static_cast<std::uint64_t>(smem_per_block) + 1).value(), 0);
  // A single block could have all 96 KiB of its multiprocessor to itself, but the limit per block
  // holds it at 48 KiB. With 32 blocks the shared amount decides: 3 KiB each.
  EXPECT_EQ(f.occupancy_available_dynamic_smem_per_block(1, 32).value(), static_cast<std::uint64_t>(smem_per_block));
  EXPECT_EQ(f.occupancy_available_dynamic_smem_per_block(blocks_per_sm, 32).value(),
            static_cast<std::uint64_t>(smem_per_sm / blocks_per_sm));
  auto best = f.occupancy_max_potential_block_size(nullptr, 0, 0).value();
  EXPECT_EQ(best.block_size, threads_per_block);
  EXPECT_EQ(best.min_grid_size, sms * (threads_per_sm / threads_per_block));
}

// A value read from a record's bytes at its published offset.
template <class T, std::size_t N>
T field_at(const std::array<unsigned char, N>& bytes, std::size_t offset) {
  T v;
  // Copies the bytes, so the offset needs no alignment for T. The caller must keep offset +
  // sizeof(T) within the array.
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// The launch configuration the cluster queries hand over, as a recording slot sees its 56 bytes.
std::array<unsigned char, 56> g_seen_config;
// The slots in the loaded table are plain function pointers and cannot carry state, so the
// recorders keep the real entry points and the bytes they saw in globals.
decltype(sys::Lib::cuOccupancyMaxActiveClusters) g_real_clusters;
decltype(sys::Lib::cuOccupancyMaxPotentialClusterSize) g_real_cluster_size;
// Copies the description during the call and then forwards to the real entry, so the query still
// gets a true answer.
sys::CUresult record_clusters(int* n, sys::CUfunction f, const sys::CUlaunchConfig* c) {
  std::memcpy(g_seen_config.data(), c, g_seen_config.size());
  return g_real_clusters(n, f, c);
}
sys::CUresult record_cluster_size(int* n, sys::CUfunction f, const sys::CUlaunchConfig* c) {
  std::memcpy(g_seen_config.data(), c, g_seen_config.size());
  return g_real_cluster_size(n, f, c);
}

TEST_F(DriverTest, ClusterQueriesHandOverTheShapeAndTheStream) {
  ModuleRef m = load_test_module();
  CudaFunction f = m->load_function("noop").take();
  StreamRef s = ctx->new_stream().take();
  // These are references to the table's slots, so assigning to them changes which function the
  // library calls.
  auto& clusters = sys::loaded::LIB.lib.cuOccupancyMaxActiveClusters;
  auto& cluster_size = sys::loaded::LIB.lib.cuOccupancyMaxPotentialClusterSize;
  // The real entries must be saved before the slots are replaced; saved afterwards, a recorder
  // would forward to itself without end.
  g_real_clusters = clusters;
  g_real_cluster_size = cluster_size;
  clusters = &record_clusters;
  cluster_size = &record_cluster_size;
  const LaunchShape shapes[] = {{2, 3, 4, 32, 2, 1, 512}, {7, 1, 1, 64, 1, 1, 0}};
  std::vector<std::array<unsigned char, 56>> seen;
  for (int i = 0; i < 2; ++i) {
    // Fills the record with a value other than zero, so that a zero found later was really written
    // by the call and not left from before.
    g_seen_config.fill(0xEE);
    auto r = i == 0 ? f.occupancy_max_active_clusters(shapes[i], *s) : f.occupancy_max_potential_cluster_size(shapes[i], *s);
    EXPECT_TRUE(r.ok()) << r.error().code;
    seen.push_back(g_seen_config);
  }
  // The table is shared by the whole process, so the real entries go back before the results are
  // looked at. The loop above uses only EXPECT, so a failed query does not leave the test before
  // this point.
  clusters = g_real_clusters;
  cluster_size = g_real_cluster_size;
  for (int i = 0; i < 2; ++i) {
    const LaunchShape& sh = shapes[i];
    const auto& c = seen[i];
    // The shape's seven values from byte 0, the stream at 32, no attributes (40) and a count of 0 (48).
    std::vector<std::uint32_t> dims;
    // The seven 32-bit values lie at bytes 0, 4 and so on up to 24. The first shape has mostly
    // different values, so two swapped fields would be noticed.
    for (std::size_t k = 0; k < 7; ++k) dims.push_back(field_at<std::uint32_t>(c, 4 * k));
    EXPECT_EQ(dims, std::vector<std::uint32_t>({sh.grid_x, sh.grid_y, sh.grid_z, sh.block_x, sh.block_y, sh.block_z,
                                                sh.shared_mem_bytes}))
        << i;
    EXPECT_EQ(field_at<void*>(c, 32), static_cast<void*>(s->stream_handle)) << i;
    EXPECT_EQ(field_at<void*>(c, 40), nullptr) << i;
    EXPECT_EQ(field_at<std::uint32_t>(c, 48), 0u) << i;
  }
}

// ---- External memory ------------------------------------------------------------------------

constexpr std::uint64_t kFileBytes = 8192;

// Neighbouring bytes differ, so a range shifted by one shows: offsets 0, 1 and 2 give 3, 10 and
// 17. The cast keeps the low eight bits, so offset 37 gives 262 - 256 = 6.
std::uint8_t file_byte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

// Only EBADF means that the descriptor is closed; another failure of fcntl still counts as open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A temporary file of known bytes: `check_fd` looks at the file, every import gets a new
// descriptor of it (the last one in `fd`).
class ExternalMemoryTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    char path[] = "/tmp/stravel_ext_XXXXXX";
    check_fd = mkstemp(path);
    ASSERT_GE(check_fd, 0);
    // The file keeps its contents without a name as long as a descriptor is open, so nothing is
    // left on disk even when a test ends early.
    unlink(path);
    std::vector<std::uint8_t> bytes(kFileBytes);
    for (std::uint64_t i = 0; i < kFileBytes; ++i) bytes[i] = file_byte(i);
    // Writes at a given offset because duplicated descriptors share one file position; neither
    // this write nor the later pread depends on it.
    ASSERT_EQ(pwrite(check_fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(kFileBytes));
  }
  void TearDown() override {
    close(check_fd);
    DriverTest::TearDown();
  }

  // An import takes its descriptor over, so it gets a duplicate and check_fd stays usable. A
  // failed import returns an empty ExternalMemory, and callers that need a real one test
  // present().
  ExternalMemory import() {
    fd = dup(check_fd);
    EXPECT_GE(fd, 0);
    auto m = ctx->import_external_memory(fd, kFileBytes);
    EXPECT_TRUE(m.ok()) << m.error().code;
    return m.ok() ? m.take() : ExternalMemory();
  }

  // Copies on the buffer's own stream, so the read comes after work already queued there.
  static std::vector<std::uint8_t> read_back(const MappedBuffer& b) {
    std::vector<std::uint8_t> out(b.len());
    EXPECT_EQ(sys::loaded::cuMemcpyDtoHAsync_v2(out.data(), b.device_ptr(), b.len(), b.stream()->stream_handle),
              sys::CUDA_SUCCESS);
    return out;
  }

  // Belongs to the import once handed over; it is kept here only to check whether it is still
  // open, and TearDown does not close it.
  int fd = -1;
  int check_fd = -1;
};

// The handle description an import hands over, as a recording slot sees its 104 bytes.
std::array<unsigned char, 104> g_seen_handle_desc;
decltype(sys::Lib::cuImportExternalMemory) g_real_import;
sys::CUresult record_import(sys::CUexternalMemory* m, const sys::CUDA_EXTERNAL_MEMORY_HANDLE_DESC* d) {
  std::memcpy(g_seen_handle_desc.data(), d, g_seen_handle_desc.size());
  return g_real_import(m, d);
}

TEST_F(ExternalMemoryTest, ImportHandsOverAnOpaqueFdDescription) {
  auto& slot = sys::loaded::LIB.lib.cuImportExternalMemory;
  g_real_import = slot;
  slot = &record_import;
  // The whole array is compared below, so a byte of the description that the import left unset
  // would not match the expected zero.
  g_seen_handle_desc.fill(0xEE);
  ExternalMemory mem = import();
  // Restored before the ASSERT that follows, which may leave the test.
  slot = g_real_import;
  ASSERT_TRUE(mem.present());
  // Type 1 (opaque descriptor) at byte 0, the descriptor at 8, the size at 24; every other byte
  // 0: the rest of the handle field, the flags at 32 and the sixteen reserved words.
  std::array<unsigned char, 104> want{};
  const std::uint32_t type = 1;
  // The descriptor was chosen inside import(), so its number is known only now.
  const std::int32_t descriptor = fd;
  const std::uint64_t size = kFileBytes;
  std::memcpy(want.data(), &type, sizeof type);
  std::memcpy(want.data() + 8, &descriptor, sizeof descriptor);
  std::memcpy(want.data() + 24, &size, sizeof size);
  EXPECT_EQ(g_seen_handle_desc, want);
}

// The buffer description a mapping hands over, as a recording slot sees its 88 bytes.
std::array<unsigned char, 88> g_seen_buffer_desc;
decltype(sys::Lib::cuExternalMemoryGetMappedBuffer) g_real_get_mapped;
sys::CUresult record_get_mapped(sys::CUdeviceptr* p, sys::CUexternalMemory m,
                                const sys::CUDA_EXTERNAL_MEMORY_BUFFER_DESC* d) {
  std::memcpy(g_seen_buffer_desc.data(), d, g_seen_buffer_desc.size());
  return g_real_get_mapped(p, m, d);
}

TEST_F(ExternalMemoryTest, MappingHandsOverTheOffsetAndTheLength) {
  struct Case {
    std::uint64_t start, end, length;
  };
  // In the last row the end lies before the start: the length is then 0 and not a wrapped
  // difference, while the offset of 100 is still passed on.
  const Case cases[] = {{4096, 4096 + 64, 64}, {0, kFileBytes, kFileBytes}, {100, 50, 0}};
  auto& slot = sys::loaded::LIB.lib.cuExternalMemoryGetMappedBuffer;
  g_real_get_mapped = slot;
  slot = &record_get_mapped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    g_seen_buffer_desc.fill(0xEE);
    // The mapping takes over the imported memory, so each round releases both when mapped goes out
    // of scope.
    auto mapped = import().map_range(c.start, c.end);
    ASSERT_TRUE(mapped.ok()) << mapped.error().code;
    // The offset at byte 0, the length at 8; every other byte 0: the flags at 16, the sixteen
    // reserved words and the tail padding.
    std::array<unsigned char, 88> want{};
    std::memcpy(want.data(), &c.start, 8);
    std::memcpy(want.data() + 8, &c.length, 8);
    EXPECT_EQ(g_seen_buffer_desc, want);
  }
  slot = g_real_get_mapped;
}

// Only a mapping makes a MappedBuffer, and its parts cannot be taken out of it: its release can
// rely on the memory, the event and the stream it was made with.
template <class B>
concept MemoryTakenOut = requires(B& b) { ExternalMemory(std::move(b.memory)); };
// Inside a template's requires expression an inaccessible member or an invalid assignment makes
// the concept false instead of stopping the build, which is what allows its negation to be
// asserted below.
template <class B>
concept FieldsAssignable = requires(B& b) { b.len = 0; };
// Checked while compiling: making such a constructor public would break the build and not just a
// test.
static_assert(!std::is_constructible_v<MappedBuffer, ExternalMemory, stravel::driver::safe::CudaEvent, StreamRef,
                                       sys::CUdeviceptr, std::uint64_t>);
static_assert(!MemoryTakenOut<MappedBuffer> && !FieldsAssignable<MappedBuffer>);

TEST_F(ExternalMemoryTest, MappedRangeIsTheFilesBytesAndReleasesInOrder) {
  ExternalMemory mem = import();
  ASSERT_TRUE(mem.present());
  EXPECT_EQ(mem.size, kFileBytes);
  EXPECT_EQ(mem.fd, fd);
  EXPECT_TRUE(fd_open(fd));  // the driver holds it now
  start_log();
  // The end is exclusive, so the range covers the 64 bytes from 4096 to 4159.
  auto mapped = std::move(mem).map_range(4096, 4096 + 64);
  ASSERT_TRUE(mapped.ok()) << mapped.error().code;
  // Mapped with no binding before it; then the event, bound and without timing.
  const std::vector<std::string> made = log_lines();
  nembra_cpu_driver_log_enable(0);
  // cuCtxGetCurrent is the trace of a bind. It stands between the other two calls, so only the
  // event's creation is preceded by one.
  ASSERT_EQ(log_names(), (std::vector<std::string>{"cuExternalMemoryGetMappedBuffer", "cuCtxGetCurrent", "cuEventCreate"}));
  EXPECT_EQ(logged_args(made[2], 1, {}), "2");
  EXPECT_FALSE(mem.present());  // taken over
  MappedBuffer& b = mapped.value();
  EXPECT_EQ(b.len(), 64u);
  EXPECT_TRUE(b.event().present());
  // A null handle names the default stream, so the buffer's stream needs no creation and no
  // destruction of its own.
  EXPECT_EQ(b.stream()->stream_handle, nullptr);
  EXPECT_EQ(b.stream()->fuel_check, 0);
  EXPECT_EQ(b.stream()->context, ctx.get());

  // Read through a copy, written through a kernel.
  std::vector<std::uint8_t> want(64);
  for (std::uint64_t i = 0; i < 64; ++i) want[i] = file_byte(4096 + i);
  EXPECT_EQ(read_back(b), want);
  ModuleRef m = load_test_module();
  CudaFunction fill = m->load_function("fill").take();
  // On a little-endian machine this value lies in memory as 4, 3, 2, 1, and two of them cover the
  // 8 bytes from 4096 to 4103.
  const std::uint32_t value = 0x01020304;
  const std::uint64_t n = 2;
  ASSERT_TRUE(b.stream()->launch_builder(fill).arg(b.device_ptr()).arg(value).arg(n).launch(LaunchShape{1, 1, 1, 32, 1, 1, 0}).ok());
  ASSERT_TRUE(b.event().record(*b.stream()).ok());
  std::uint8_t file[12];
  // Reads two bytes before the mapping, the eight written and two after them, so a write that
  // starts too early or runs on too far is seen in the file itself.
  ASSERT_EQ(pread(check_fd, file, sizeof file, 4096 - 2), 12);
  const std::uint8_t expect_file[12] = {file_byte(4094), file_byte(4095), 4, 3, 2, 1, 4, 3, 2, 1,
                                        file_byte(4104), file_byte(4105)};
  EXPECT_EQ(std::memcmp(file, expect_file, 12), 0);

  // Release: the wait, the unmapping, then the memory, the event and the stream (a default
  // stream: nothing to destroy).
  const std::string ptr = std::to_string(b.device_ptr());
  // The handles must be read before the reset, which gives them up.
  const std::map<std::uint64_t, std::string> names = {
      {reinterpret_cast<std::uint64_t>(b.event().event_handle), "E"},
      {reinterpret_cast<std::uint64_t>(b.memory().handle), "X"}};
  start_log();
  b.reset();
  std::vector<std::string> steps;
  for (const auto& l : log_lines()) {
    if (call_name(l) != "cuCtxGetCurrent") steps.push_back(rename_handles(l, names));
  }
  // The order matters: the stream first waits for the recorded work, then the address is unmapped,
  // and only then may the memory it came from be destroyed. The event goes after the wait that
  // used it.
  EXPECT_EQ(steps, (std::vector<std::string>{"cuStreamWaitEvent(0x0, E, 0) -> 0", "cuMemFree_v2(" + ptr + ") -> 0",
                                             "cuDestroyExternalMemory(X) -> 0", "cuEventDestroy_v2(E) -> 0"}));
  EXPECT_FALSE(fd_open(fd));  // the driver closed it with the import
  EXPECT_EQ(ctx->sticky_error.load(), 0u);
  const auto c = counts();
  EXPECT_EQ(c.external_memories + c.allocations + c.events, 0u);
  // The function and the module belong to the test and hold on to the context, so they go first;
  // what remains is the fixture's single reference.
  fill = CudaFunction();
  m.reset();
  EXPECT_EQ(ctx->strong.load(), 1u);  // every context reference given back
}

TEST_F(ExternalMemoryTest, MapAllAndEmptyRanges) {
  auto all = import().map_all();
  ASSERT_TRUE(all.ok()) << all.error().code;
  EXPECT_EQ(all.value().len(), kFileBytes);
  std::vector<std::uint8_t> want(kFileBytes);
  for (std::uint64_t i = 0; i < kFileBytes; ++i) want[i] = file_byte(i);
  EXPECT_EQ(read_back(all.value()), want);
  all.value().reset();

  // End before start, both inside: nothing mapped, and nothing to read.
  auto empty = import().map_range(100, 50);
  ASSERT_TRUE(empty.ok()) << empty.error().code;
  EXPECT_EQ(empty.value().len(), 0u);
  std::uint8_t byte = 0;
  // An empty mapping gives an address from which not even one byte can be read.
  EXPECT_NE(sys::loaded::cuMemcpyDtoHAsync_v2(&byte, empty.value().device_ptr(), 1, nullptr), sys::CUDA_SUCCESS);
  // The whole size as the end is inside.
  empty.value().reset();
  // Both bounds may equal the size, so a range that starts and ends at 8192 is accepted and has
  // length 0.
  auto tail = import().map_range(kFileBytes, kFileBytes);
  ASSERT_TRUE(tail.ok()) << tail.error().code;
  EXPECT_EQ(tail.value().len(), 0u);
}

TEST_F(ExternalMemoryTest, RangesPastTheSizeAreFaultsStartFirst) {
  struct Case {
    std::uint64_t start, end;
    const char* head;
  };
  // The location in the text tells which bound failed. The first row has a valid start and reports
  // the end; the second breaks both and reports the start, so the start is checked first. The last
  // row fails on its start although its end is inside.
  const Case cases[] = {
      {10, kFileBytes + 1,
       "stravel/src/driver/safe/external_memory:99:9:\nassertion failed: range.end as u64 <= self.size\n"},
      {kFileBytes + 1, kFileBytes + 2,
       "stravel/src/driver/safe/external_memory:98:9:\nassertion failed: range.start as u64 <= self.size\n"},
      {kFileBytes + 1, 0,
       "stravel/src/driver/safe/external_memory:98:9:\nassertion failed: range.start as u64 <= self.size\n"},
  };
  for (const Case& c : cases) {
    ChildResult r = in_child(
        [&] {
          ExternalMemory mem = import();
          auto b = std::move(mem).map_range(c.start, c.end);
        },
        2);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, std::string("\nthread '<unnamed>' panicked at ") + c.head) << c.start << ".." << c.end;
  }
}

TEST_F(ExternalMemoryTest, FailedImportClosesTheDescriptor) {
  struct Case {
    const char* name;
    bool pending;
    std::uint64_t size;
    std::uint32_t code;
    std::uint64_t imports;  // driver calls
  };
  // A pending failure is reported before the driver is called, hence 0 imports. The other row asks
  // for one byte more than the file has, reaches the driver once and gets its error 1.
  const Case cases[] = {
      {"pending failure", true, kFileBytes, kPending, 0},
      {"larger than the file", false, kFileBytes + 1, 1, 1},
  };
  for (const Case& c : cases) {
    // The test does not close this descriptor: the import owns it from the call on, even when it
    // fails, as the last check of the loop shows.
    const int own = dup(check_fd);
    ASSERT_GE(own, 0);
    if (c.pending) ctx->store_error(kPending);
    const std::uint64_t before = nembra_cpu_driver_call_count("cuImportExternalMemory");
    auto m = ctx->import_external_memory(own, c.size);
    ASSERT_TRUE(m.is_err()) << c.name;
    EXPECT_EQ(m.error().code, c.code) << c.name;
    EXPECT_EQ(nembra_cpu_driver_call_count("cuImportExternalMemory") - before, c.imports) << c.name;
    EXPECT_FALSE(fd_open(own)) << c.name;
  }
}

TEST_F(ExternalMemoryTest, FailedMappingReleasesTheMemory) {
  struct Case {
    const char* fails;
    std::vector<std::string> after;  // the calls after the failing one (bindings left out)
  };
  // What is undone depends on how far the mapping got: a failed mapping leaves only the memory to
  // destroy, while a failed event has a finished mapping to take back first.
  const Case cases[] = {
      {"cuExternalMemoryGetMappedBuffer", {"cuDestroyExternalMemory"}},
      {"cuEventCreate", {"cuMemFree_v2", "cuDestroyExternalMemory"}},
  };
  for (const Case& c : cases) {
    ExternalMemory mem = import();
    nembra_cpu_driver_inject(c.fails, 1, 700);
    start_log();
    auto b = std::move(mem).map_range(0, 16);
    ASSERT_TRUE(b.is_err()) << c.fails;
    EXPECT_EQ(b.error().code, 700u);
    std::vector<std::string> names;
    bool seen = false;
    for (const auto& n : log_names()) {
      if (seen && n != "cuCtxGetCurrent") names.push_back(n);
      // Set after the test above it, so the failing call itself is not listed, only those that
      // come later.
      seen = seen || n == c.fails;
    }
    EXPECT_EQ(names, c.after) << c.fails;
    const auto k = counts();
    EXPECT_EQ(k.external_memories + k.allocations, 0u) << c.fails;
    EXPECT_EQ(ctx->strong.load(), 1u);
  }
}

TEST_F(ExternalMemoryTest, ReleaseFailuresAreKept) {
  struct Case {
    const char* fails;
    bool mapped;
  };
  // Each row makes a different step of the release fail. The steps after it still run: the memory
  // is destroyed once in every row.
  const Case cases[] = {{"cuDestroyExternalMemory", false}, {"cuMemFree_v2", true}, {"cuStreamWaitEvent", true}};
  for (const Case& c : cases) {
    ExternalMemory mem = import();
    std::optional<MappedBuffer> b;
    // The mapping takes mem over, so from here on only b has something to release.
    if (c.mapped) b.emplace(std::move(mem).map_range(0, 16).take());
    nembra_cpu_driver_inject(c.fails, 1, 700);
    const std::uint64_t destroys = nembra_cpu_driver_call_count("cuDestroyExternalMemory");
    // The two resets differ: the optional's destroys the buffer, whose destructor does the
    // release, while the other is ExternalMemory's own method.
    if (c.mapped) b.reset();
    else mem.reset();
    EXPECT_EQ(ctx->sticky_error.load(), 700u) << c.fails;
    EXPECT_EQ(nembra_cpu_driver_call_count("cuDestroyExternalMemory") - destroys, 1u) << c.fails;
    // The descriptor is the driver's to close: an import whose destroy failed still holds it open.
    EXPECT_EQ(fd_open(fd), std::string(c.fails) == "cuDestroyExternalMemory") << c.fails;
    // Also clears the stored error, so the next row starts without one.
    EXPECT_EQ(ctx->bind_to_thread().code(), 700u);  // reported once by the next bind
    EXPECT_TRUE(ctx->bind_to_thread().ok());
  }
}

// ---- Stream capture and graphs ------------------------------------------------------------------

class GraphTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    stream = ctx->new_stream().take();
    module = load_test_module();
    fill = module->load_function("fill").take();
    a_ = std::make_unique<U32Slice>(stream->alloc<std::uint32_t>(8).take());
    b_ = std::make_unique<U32Slice>(stream->alloc<std::uint32_t>(8).take());
  }
  void TearDown() override {
    // The buffers go first, while their stream still exists, then the function before its module;
    // the base comes last, when the fixture has given back what it took from the context.
    a_->release();
    b_->release();
    fill = CudaFunction();
    module.reset();
    stream.reset();
    DriverTest::TearDown();
  }

  // A fill, a launch and a copy, whose result depends on their order.
  void enqueue() {
    // The zeros must come before the launch and the copy after it. In that order b holds 7, 7, 7
    // and five zeros; with the zeros last a would be all zero, and with the copy first b would
    // hold what a had before.
    ASSERT_TRUE(stream->memset_zeros(a()).ok());
    const std::uint32_t value = 7;
    const std::uint64_t n = 3;
    ASSERT_TRUE(stream->launch_builder(fill).arg_mut(a()).arg(value).arg(n).launch(LaunchShape{1, 1, 1, 4, 1, 1, 0}).ok());
    ASSERT_TRUE(result::memcpy_dtod_async(b().device_ptr, a().device_ptr, a().num_bytes(), stream->stream_handle).ok());
  }
  void clobber() {
    // Sets every byte to 0x5A, so each word reads 0x5A5A5A5A, a value that the captured work
    // cannot produce.
    ASSERT_TRUE(result::memset_d8_async(a().device_ptr, 0x5A, a().num_bytes(), stream->stream_handle).ok());
    ASSERT_TRUE(result::memset_d8_async(b().device_ptr, 0x5A, b().num_bytes(), stream->stream_handle).ok());
  }
  std::vector<std::uint32_t> contents(const U32Slice& s) {
    auto v = stream->memcpy_dtov(s);
    EXPECT_TRUE(v.ok());
    // A failed read gives an empty list, which matches none of the expected contents.
    return v.ok() ? std::vector<std::uint32_t>(v.value().begin(), v.value().end()) : std::vector<std::uint32_t>();
  }
  // Turns the fixed sequence of enqueue() into a graph without running it. When something fails it
  // returns an empty graph and marks the test as failed.
  CudaGraph capture() {
    EXPECT_TRUE(stream->begin_capture(sys::CU_STREAM_CAPTURE_MODE_GLOBAL).ok());
    enqueue();
    auto g = stream->end_capture(0);
    EXPECT_TRUE(g.ok() && g.value().has_value());
    return g.ok() && g.value() ? std::move(*g.value()) : CudaGraph();
  }

  StreamRef stream;
  ModuleRef module;
  CudaFunction fill;
  // Held by pointer: a buffer's release may fault, a fixture's destructor may not.
  std::unique_ptr<U32Slice> a_, b_;
  U32Slice& a() { return *a_; }
  U32Slice& b() { return *b_; }
};

TEST_F(GraphTest, ReplayGivesTheDirectResult) {
  enqueue();
  const std::vector<std::uint32_t> direct = contents(b());
  ASSERT_EQ(direct, (std::vector<std::uint32_t>{7, 7, 7, 0, 0, 0, 0, 0}));

  // Removes the result of the direct run, so that equal contents later can come only from the
  // replay.
  clobber();
  auto status = stream->capture_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), sys::CU_STREAM_CAPTURE_STATUS_NONE);
  ASSERT_TRUE(stream->begin_capture(sys::CU_STREAM_CAPTURE_MODE_GLOBAL).ok());
  status = stream->capture_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), sys::CU_STREAM_CAPTURE_STATUS_ACTIVE);
  enqueue();
  auto g = stream->end_capture(0);
  ASSERT_TRUE(g.ok()) << g.error().code;
  ASSERT_TRUE(g.value().has_value());
  // Counted while g already holds the graph and with it one reference to the stream. Moving the
  // graph out must leave the count as it is, and resetting it must lower it by one.
  const std::uint64_t refs = stream->strong.load();
  CudaGraph graph = std::move(*g.value());
  EXPECT_EQ(graph.stream.get(), stream.get());
  EXPECT_EQ(contents(b()), std::vector<std::uint32_t>(8, 0x5A5A5A5A));  // captured, not run

  // A second round shows that the graph can be launched again; clobber() between the rounds keeps
  // the first result from passing for the second.
  for (int round = 0; round < 2; ++round) {
    start_log();
    ASSERT_TRUE(graph.launch().ok());
    const std::vector<std::string> lines = log_lines();
    nembra_cpu_driver_log_enable(0);
    const std::map<std::uint64_t, std::string> names = {{reinterpret_cast<std::uint64_t>(graph.exec), "X"},
                                                        {reinterpret_cast<std::uint64_t>(stream->stream_handle), "S"}};
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(rename_handles(lines.back(), names), "cuGraphLaunch(X, S) -> 0");  // on the captured stream
    EXPECT_EQ(contents(b()), direct) << round;
    clobber();
  }
  // The driver counts the graph and its executable form separately, so one captured graph makes 2.
  EXPECT_EQ(counts().graphs, 2u);
  EXPECT_EQ(stream->strong.load(), refs);
  graph.reset();
  EXPECT_EQ(counts().graphs, 0u);
  EXPECT_EQ(stream->strong.load(), refs - 1);
}

TEST_F(GraphTest, NothingCapturedIsAbsent) {
  start_log();
  ASSERT_TRUE(stream->begin_capture(sys::CU_STREAM_CAPTURE_MODE_RELAXED).ok());
  const std::vector<std::string> lines = log_lines();
  nembra_cpu_driver_log_enable(0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(rename_handles(lines.back(), {{reinterpret_cast<std::uint64_t>(stream->stream_handle), "S"}}),
            "cuStreamBeginCapture_v2(S, 2) -> 0");  // the mode as given
  // Nothing was queued since the capture began. That is a success without a value and not an
  // error, and the captured empty graph is neither instantiated nor left behind.
  auto g = stream->end_capture(0);
  ASSERT_TRUE(g.ok()) << g.error().code;
  EXPECT_FALSE(g.value().has_value());
  EXPECT_EQ(nembra_cpu_driver_call_count("cuGraphInstantiateWithFlags"), 0u);
  EXPECT_EQ(counts().graphs, 0u);
}

TEST_F(GraphTest, FailedInstantiationDestroysTheGraph) {
  const std::uint64_t refs = stream->strong.load();
  ASSERT_TRUE(stream->begin_capture(sys::CU_STREAM_CAPTURE_MODE_GLOBAL).ok());
  enqueue();
  nembra_cpu_driver_inject("cuGraphInstantiateWithFlags", 1, 700);
  start_log();
  auto g = stream->end_capture(1);
  ASSERT_TRUE(g.is_err());
  EXPECT_EQ(g.error().code, 700u);
  const auto lines = log_lines();
  // Needed before the index below: with fewer than two lines, size() - 2 would wrap around to a
  // huge unsigned number.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(call_name(lines[lines.size() - 2]), "cuGraphInstantiateWithFlags");
  // Two arguments are dropped here, the output for the executable and the graph's handle, which
  // leaves the flags alone.
  EXPECT_EQ(logged_args(lines[lines.size() - 2], 2, {}), "1");  // the flags, as given
  EXPECT_EQ(call_name(lines.back()), "cuGraphDestroy");
  EXPECT_EQ(counts().graphs, 0u);
  EXPECT_EQ(stream->strong.load(), refs);
}

TEST_F(GraphTest, PendingFailureIsReportedBeforeCapturingOrLaunching) {
  // Captured before an error is stored, because the launch row needs a finished graph.
  CudaGraph graph = capture();
  struct Case {
    const char* name;
    const char* call;
    std::function<std::uint32_t()> run;
  };
  // The stored failure comes back before the driver is called, so the "end" row can run although
  // no capture is open.
  const Case cases[] = {
      {"begin", "cuStreamBeginCapture_v2",
       [&] { return stream->begin_capture(sys::CU_STREAM_CAPTURE_MODE_GLOBAL).code(); }},
      {"end", "cuStreamEndCapture", [&] { return stream->end_capture(0).is_err() ? kPending : 0u; }},
      {"status", "cuStreamIsCapturing", [&] { return stream->capture_status().is_err() ? kPending : 0u; }},
      {"launch", "cuGraphLaunch", [&] { return graph.launch().code(); }},
  };
  for (const Case& c : cases) {
    // Stored anew in each round, since reporting it clears it.
    ctx->store_error(kPending);
    const std::uint64_t before = nembra_cpu_driver_call_count(c.call);
    EXPECT_EQ(c.run(), kPending) << c.name;
    EXPECT_EQ(nembra_cpu_driver_call_count(c.call), before) << c.name;
    EXPECT_EQ(ctx->sticky_error.load(), 0u) << c.name;  // reported once
  }
}

TEST_F(GraphTest, ReleaseFailuresGoToTheStickyErrorWithoutBinding) {
  struct Case {
    std::uint32_t exec_status, graph_status, sticky;
  };
  const Case cases[] = {{700, 0, 700}, {0, 701, 701}, {700, 701, 701}};  // the later failure overwrites
  for (const Case& c : cases) {
    CudaGraph graph = capture();
    if (c.exec_status != 0) nembra_cpu_driver_inject("cuGraphExecDestroy", 1, c.exec_status);
    if (c.graph_status != 0) nembra_cpu_driver_inject("cuGraphDestroy", 1, c.graph_status);
    start_log();
    graph.reset();
    // Exactly these two calls: the release does not bind, and a failed destroy of the executable
    // does not keep the graph from being destroyed.
    EXPECT_EQ(log_names(), (std::vector<std::string>{"cuGraphExecDestroy", "cuGraphDestroy"}));
    // Also sets the error back to 0; otherwise the capture in the next round would report it.
    EXPECT_EQ(ctx->sticky_error.exchange(0), c.sticky);
    // Emptied even when a destroy failed, so a later reset finds nothing to release.
    EXPECT_EQ(graph.exec, nullptr);
    EXPECT_EQ(graph.graph, nullptr);
    EXPECT_FALSE(graph.stream);
    graph.reset();  // released once only
    EXPECT_EQ(nembra_cpu_driver_call_count("cuGraphDestroy"), nembra_cpu_driver_call_count("cuGraphExecDestroy"));
  }
}

// ---- Profiler ---------------------------------------------------------------------------------------

TEST_F(DriverTest, ProfilerGuardStopsOnceAndIgnoresAFailingStop) {
  // Shows that the profiler calls do not bind: a bind would report this error and clear it, but it
  // is still stored at the end.
  ctx->store_error(kPending);
  const std::uint64_t binds = nembra_cpu_driver_call_count("cuCtxGetCurrent");
  {
    auto p = Profiler::create();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(nembra_cpu_driver_call_count("cuProfilerStart"), 1u);
    // The guard moves while both objects are alive, and the single stop counted below shows that
    // the one moved from does not stop the profiler as well.
    Profiler moved = p.take();
    // This failure meets the guard's destructor, which has no way to return it and does not store
    // it either.
    nembra_cpu_driver_inject("cuProfilerStop", 1, 700);
  }
  EXPECT_EQ(nembra_cpu_driver_call_count("cuProfilerStop"), 1u);
  EXPECT_EQ(nembra_cpu_driver_call_count("cuCtxGetCurrent"), binds);
  EXPECT_EQ(ctx->sticky_error.load(), kPending);  // neither reported nor replaced

  nembra_cpu_driver_inject("cuProfilerStart", 1, 700);
  auto refused = Profiler::create();
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().code, 700u);
  EXPECT_EQ(nembra_cpu_driver_call_count("cuProfilerStop"), 1u);  // nothing to stop

  EXPECT_TRUE(profiler_start().ok());
  // The free function hands its failure to the caller, unlike the guard. The injected status
  // serves one call only, so the stop after it succeeds.
  nembra_cpu_driver_inject("cuProfilerStop", 1, 700);
  EXPECT_EQ(profiler_stop().code(), 700u);
  EXPECT_TRUE(profiler_stop().ok());
  EXPECT_EQ(ctx->sticky_error.load(), kPending);
}

}  // namespace
}  // namespace stravel_safe_test
