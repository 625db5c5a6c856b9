// The five name lists as the tables hold them: lengths, byte order (capitals before the
// underscore, the underscore before small letters) and the slots of names that sort unlike a
// case-blind order would.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "stravel/cublas/sys.h"
#include "stravel/cublaslt/sys.h"
#include "stravel/curand/sys.h"
#include "stravel/nvrtc/sys.h"
#include "stravel/runtime/sys.h"

namespace {

// Taking the array by reference deduces N, so the whole list is checked. The comparison is strict
// and therefore also rules out duplicates. The slot lookup of the fake libraries searches these
// same lists by bisection and would miss names if the order broke.
template <std::size_t N>
void expect_ascending(const char* const (&names)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    EXPECT_LT(std::strcmp(names[i - 1], names[i]), 0) << names[i - 1] << " / " << names[i];
}

TEST(NameLists, LengthsAndByteOrder) {
  EXPECT_EQ(stravel::runtime::sys::loaded::kSlotCount, 303u);
  EXPECT_EQ(stravel::cublas::sys::loaded::kSlotCount, 505u);
  EXPECT_EQ(stravel::cublaslt::sys::loaded::kSlotCount, 44u);
  EXPECT_EQ(stravel::curand::sys::loaded::kSlotCount, 27u);
  EXPECT_EQ(stravel::nvrtc::sys::loaded::kSlotCount, 21u);
  expect_ascending(stravel::runtime::sys::loaded::kSlotNames);
  expect_ascending(stravel::cublas::sys::loaded::kSlotNames);
  expect_ascending(stravel::cublaslt::sys::loaded::kSlotNames);
  expect_ascending(stravel::curand::sys::loaded::kSlotNames);
  expect_ascending(stravel::nvrtc::sys::loaded::kSlotNames);
}

// Turns a member's byte offset in Lib into its slot number, which works because the members are
// pointers laid out in a row. With 8-byte pointers, cudaCreateChannelDesc at offset 40 is slot 5.
#define SLOT_OF(lib, name) (offsetof(stravel::lib::sys::loaded::Lib, name) / sizeof(void*))

TEST(NameLists, SlotsOfNamedEntryPoints) {
  // Each pair holds the computed slot and the expected one. Neighbours show the byte order:
  // cublasCgemm3mStridedBatched_64 (25) comes before cublasCgemm3m_64 (26) because S sorts below
  // the underscore, and cudaGraphUpload (168) before cudaGraphicsMapResources (169) because U
  // sorts below i.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {SLOT_OF(runtime, cudaArrayGetInfo), 0},
      {SLOT_OF(runtime, cudaCreateChannelDesc), 5},
      {SLOT_OF(runtime, cudaGetDeviceProperties_v2), 65},
      {SLOT_OF(runtime, cudaGraphUpload), 168},
      {SLOT_OF(runtime, cudaGraphicsMapResources), 169},
      {SLOT_OF(runtime, cudaMemPoolTrimTo), 217},
      {SLOT_OF(runtime, cudaMemcpy), 222},
      {SLOT_OF(runtime, cudaWaitExternalSemaphoresAsync_v2), 302},
      {SLOT_OF(cublas, cublasAsumEx), 0},
      {SLOT_OF(cublas, cublasCgemm3mBatched), 20},
      {SLOT_OF(cublas, cublasCgemm3mEx), 22},
      {SLOT_OF(cublas, cublasCgemm3mStridedBatched_64), 25},
      {SLOT_OF(cublas, cublasCgemm3m_64), 26},
      {SLOT_OF(cublas, cublasCmatinvBatched), 75},
      {SLOT_OF(cublas, cublasCopyEx), 76},
      {SLOT_OF(cublas, cublasCreate_v2), 78},
      {SLOT_OF(cublas, cublasDestroy_v2), 138},
      {SLOT_OF(cublas, cublasDgemm_v2), 150},
      {SLOT_OF(cublas, cublasGetVector), 249},
      {SLOT_OF(cublas, cublasGetVectorAsync), 250},
      {SLOT_OF(cublas, cublasGetVector_64), 252},
      {SLOT_OF(cublas, cublasSetStream_v2), 308},
      {SLOT_OF(cublas, cublasSgemm_v2), 327},
      {SLOT_OF(cublas, cublasZtrttp), 504},
      {SLOT_OF(cublaslt, cublasLtMatmul), 15},
      {SLOT_OF(cublaslt, cublasLtMatrixLayoutSetAttribute), 37},
      {SLOT_OF(cublaslt, cublasLtMatrixTransformDescSetAttribute), 43},
      {SLOT_OF(curand, curandGetScrambleConstants64), 20},
      {SLOT_OF(curand, curandSetStream), 26},
      {SLOT_OF(nvrtc, nvrtcGetNVVM), 10},
      {SLOT_OF(nvrtc, nvrtcVersion), 20},
  };
  // The pairs carry no names, so a failure is identified by its index in the list above.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  // The handle follows the last slot.
  EXPECT_EQ(offsetof(stravel::cublas::sys::loaded::Lib, library), 505 * sizeof(void*));
}

// The fault line of each slot rises with the slot, from the first line to the last.
TEST(NameLists, FaultLinesRiseFromFirstToLast) {
  // The count travels beside the pointer because an array stored as a pointer no longer knows its
  // length.
  struct Case {
    const std::uint32_t* lines;
    std::size_t count;
    std::uint32_t first, last;
  };
  const Case cases[] = {
      {stravel::runtime::sys::loaded::kSlotLines, 303, 14587, 16467},
      {stravel::cublas::sys::loaded::kSlotLines, 505, 28680, 33256},
      {stravel::cublaslt::sys::loaded::kSlotLines, 44, 3583, 3779},
      {stravel::curand::sys::loaded::kSlotLines, 27, 588, 692},
      {stravel::nvrtc::sys::loaded::kSlotLines, 21, 518, 667},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lines[0], c.first);
    EXPECT_EQ(c.lines[c.count - 1], c.last);
    // Starting at 1 gives each line a predecessor. A strict rise means no two slots share a fault
    // line, so a reported line identifies one entry point.
    for (std::size_t i = 1; i < c.count; ++i) EXPECT_GT(c.lines[i], c.lines[i - 1]) << c.first << " slot " << i;
  }
  // cuRAND: 588 + 4 per slot; NVRTC: its own table of lines.
  EXPECT_EQ(stravel::curand::sys::loaded::kSlotLines[21], 672u);
  // The steps are uneven, 4 from 538 to 542 but 15 from 542 to 557, so no formula fits and the
  // lines are spelled out. Slot 10 is 580, the line reported when nvrtcGetNVVM is missing.
  const std::uint32_t nvrtc[] = {518, 522, 526, 530, 534, 538, 542, 557, 572, 576, 580,
                                 584, 588, 603, 618, 637, 641, 645, 649, 653, 667};
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(stravel::nvrtc::sys::loaded::kSlotLines[i], nvrtc[i]) << i;
}

}  // namespace
