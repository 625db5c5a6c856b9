// The meter pass: execution metering and heap accounting for every function defined in a
// translation unit.
//
// For each defined function it
//   - adds a per-block step to every basic block (landing pads included): the block's weight is
//     added to the thread-local __thread_local_fuel_used and the block's 64-bit constant is XORed
//     into the thread-local __thread_local_runtime_signature, with plain loads and stores;
//   - calls __commit_tls() just before every `ret` (and nowhere else);
//   - counts every call of the host heap entry points in the exported memory counters, with
//     relaxed atomics, before the call;
//   - gives linkonce/weak function definitions internal linkage, so that the linker can never pick
//     an unmetered copy of a template or inline function in place of this metered one.
//
// Weights and constants are computed here, at build time, from the block's instruction count and
// from a hash of the source file name, the function name and the block index, so the same source
// and build always give the same code.
//
// The pass runs at the optimiser's last extension point so the inserted steps do not stand in the
// way of inlining and loop optimisation. The steps' accesses carry an alias scope of their own that
// every other load and store of the function is marked apart from; loop-invariant code motion then
// keeps the counters in registers across loops that make no call, so a tight loop pays one load
// and store per loop exit instead of one per iteration.

#include <cstdint>

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Analysis/GlobalsModRef.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalAlias.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/InstrTypes.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Transforms/Scalar/LICM.h"
#include "llvm/Transforms/Scalar/LoopPassManager.h"

using namespace llvm;

namespace {

constexpr const char* kFuelTls = "__thread_local_fuel_used";
constexpr const char* kSigTls = "__thread_local_runtime_signature";
constexpr const char* kCommit = "__commit_tls";
constexpr const char* kCheck = "__check_fuel";
constexpr const char* kCurr = "__curr_memory_usage";
constexpr const char* kTotal = "__total_memory_usage";
constexpr const char* kMax = "__max_memory_usage";
constexpr const char* kAlloc = "nembra_host_alloc";
constexpr const char* kResize = "nembra_host_resize";
constexpr const char* kRelease = "nembra_host_release";

// 64-bit FNV-1a over the bytes, then a final avalanche (splitmix64's mixer) so that neighbouring
// block indices give unrelated constants.
struct Hasher {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void bytes(StringRef s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    // Separator so that ("ab","c") and ("a","bc") differ.
    h ^= 0xff;
    h *= 0x100000001b3ull;
  }
  void word(std::uint64_t w) {
    for (int i = 0; i < 8; ++i) {
      h ^= (w >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  std::uint64_t finish() const {
    std::uint64_t z = h + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z != 0 ? z : 0x6a09e667f3bcc909ull;  // a block constant is never 0
  }
};

// Build-time weight of a block: its instruction count without PHIs and debug intrinsics, at least 1.
std::uint64_t blockWeight(const BasicBlock& bb) {
  std::uint64_t n = 0;
  for (const Instruction& i : bb) {
    if (isa<PHINode>(i) || isa<DbgInfoIntrinsic>(i)) continue;
    ++n;
  }
  return n != 0 ? n : 1;
}

// The source file's path below the project root (the nearest ancestor holding toolchain/meter), so
// that the same source gives the same constants wherever the tree is checked out.
std::string sourceKey(StringRef file) {
  SmallString<256> dir(file);
  sys::path::remove_filename(dir);
  while (!dir.empty()) {
    SmallString<256> marker(dir);
    sys::path::append(marker, "toolchain", "meter");
    if (sys::fs::is_directory(marker)) {
      StringRef rel = file.substr(dir.size());
      while (rel.startswith("/")) rel = rel.drop_front();
      return rel.str();
    }
    StringRef parent = sys::path::parent_path(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return file.str();
}

bool isDiscardableDefinitionLinkage(GlobalValue::LinkageTypes l) {
  return GlobalValue::isLinkOnceLinkage(l) || GlobalValue::isWeakLinkage(l);
}

class Meter {
 public:
  explicit Meter(Module& m)
      : m_(m), ctx_(m.getContext()), i64_(Type::getInt64Ty(ctx_)), nosan_(MDNode::get(ctx_, {})),
        sourceKey_(sourceKey(m.getSourceFileName())) {}

  bool run() {
    bool changed = internaliseDiscardableFunctions();
    SmallPtrSet<const Function*, 32> metered;
    for (Function& f : m_) {
      if (f.isDeclaration()) continue;
      StringRef name = f.getName();
      if (name == kCommit || name == kCheck) continue;
      if (f.hasFnAttribute(Attribute::Naked)) continue;
      meterFunction(f);
      metered.insert(&f);
      changed = true;
    }
    if (!metered.empty()) dropMemoryEffects(metered);
    return changed;
  }

 private:
  // The address of an existing global as an i64 pointer, whatever type its declaration gave it.
  Constant* wordAddress(GlobalVariable* g) { return ConstantExpr::getBitCast(g, i64_->getPointerTo()); }

  Constant* threadLocal(const char* name) {
    GlobalVariable* g = m_.getGlobalVariable(name, /*AllowInternal=*/true);
    if (g == nullptr) {
      g = new GlobalVariable(m_, i64_, /*isConstant=*/false, GlobalValue::ExternalLinkage, nullptr, name,
                             nullptr, GlobalValue::InitialExecTLSModel);
      g->setAlignment(Align(8));
      return wordAddress(g);
    }
    if (!g->isThreadLocal()) report_fatal_error(Twine("meter: ") + name + " is not thread-local");
    // The step must not call __tls_get_addr: a dynamic model on a declaration becomes initial-exec.
    if (g->isDeclaration() && (g->getThreadLocalMode() == GlobalValue::GeneralDynamicTLSModel ||
                               g->getThreadLocalMode() == GlobalValue::LocalDynamicTLSModel))
      g->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
    return wordAddress(g);
  }

  Constant* counter(const char* name) {
    GlobalVariable* g = m_.getGlobalVariable(name, /*AllowInternal=*/true);
    if (g == nullptr) {
      g = new GlobalVariable(m_, i64_, /*isConstant=*/false, GlobalValue::ExternalLinkage, nullptr, name);
      g->setAlignment(Align(8));
    }
    return wordAddress(g);
  }

  FunctionCallee commitFn() {
    return m_.getOrInsertFunction(kCommit, FunctionType::get(Type::getVoidTy(ctx_), /*isVarArg=*/false));
  }

  // Template and inline copies made here are metered: keep them out of the linker's choice.
  bool internaliseDiscardableFunctions() {
    bool changed = false;
    for (Function& f : m_) {
      if (f.isDeclaration() || !isDiscardableDefinitionLinkage(f.getLinkage())) continue;
      f.setLinkage(GlobalValue::InternalLinkage);  // also resets the visibility to default
      f.setComdat(nullptr);
      changed = true;
    }
    for (GlobalAlias& a : m_.aliases()) {
      if (!isDiscardableDefinitionLinkage(a.getLinkage())) continue;
      if (!isa_and_nonnull<Function>(a.getAliaseeObject())) continue;
      a.setLinkage(GlobalValue::InternalLinkage);
      changed = true;
    }
    return changed;
  }

  // A metered function writes the thread-local counters and flushes into the exported ones, so
  // whatever the optimiser inferred about its memory effects (e.g. that it touches no memory) no
  // longer holds. Left in place, a caller's loop could keep the counters in registers across calls
  // of it and store them back over the callee's flushes, or calls of it could be moved or dropped.
  static constexpr Attribute::AttrKind kMemoryEffects[] = {
      Attribute::ReadNone,   Attribute::ReadOnly,           Attribute::WriteOnly,
      Attribute::ArgMemOnly, Attribute::InaccessibleMemOnly, Attribute::InaccessibleMemOrArgMemOnly,
      Attribute::Speculatable};

  void dropMemoryEffects(const SmallPtrSetImpl<const Function*>& metered) {
    for (Function& f : m_) {
      if (metered.contains(&f))
        for (Attribute::AttrKind k : kMemoryEffects) f.removeFnAttr(k);
      for (Instruction& i : instructions(f)) {
        auto* call = dyn_cast<CallBase>(&i);
        if (call == nullptr) continue;
        auto* callee = dyn_cast<Function>(call->getCalledOperand()->stripPointerCasts());
        if (callee == nullptr || !metered.contains(callee)) continue;
        for (Attribute::AttrKind k : kMemoryEffects) call->removeFnAttr(k);
      }
    }
  }

  template <class T>
  T* quiet(T* inst) {
    inst->setMetadata("nosanitize", nosan_);
    inst->setMetadata(LLVMContext::MD_alias_scope, scopeList());
    return inst;
  }

  // The counters' alias scope. Every other memory access of a metered function is marked as not
  // touching it, so the optimiser may keep the counters in registers across loops whose loads and
  // stores go through arbitrary (even char) pointers. Calls are left unmarked: callees do touch
  // the counters. So is source code that names the counters itself: it stays ordered with the
  // steps.
  MDNode* scopeList() {
    if (scopes_ == nullptr) {
      MDBuilder mdb(ctx_);
      MDNode* domain = mdb.createAliasScopeDomain("nembra.meter");
      MDNode* scope = mdb.createAliasScope("nembra.meter.counters", domain);
      scopes_ = MDNode::get(ctx_, {scope});
    }
    return scopes_;
  }

  bool isCounter(const Value* ptr) const {
    const Value* base = getUnderlyingObject(ptr);
    return base == fuel_->stripPointerCasts() || base == sig_->stripPointerCasts();
  }

  void markApartFromCounters(Function& f) {
    for (Instruction& i : instructions(f)) {
      if (i.getMetadata(LLVMContext::MD_alias_scope) == scopes_ && scopes_ != nullptr) continue;  // a step
      const Value* ptr = nullptr;
      if (auto* l = dyn_cast<LoadInst>(&i)) ptr = l->getPointerOperand();
      else if (auto* st = dyn_cast<StoreInst>(&i)) ptr = st->getPointerOperand();
      else if (auto* rmw = dyn_cast<AtomicRMWInst>(&i)) ptr = rmw->getPointerOperand();
      else if (auto* cx = dyn_cast<AtomicCmpXchgInst>(&i)) ptr = cx->getPointerOperand();
      else if (auto* mi = dyn_cast<MemIntrinsic>(&i)) {
        if (isCounter(mi->getRawDest())) continue;
        if (auto* mt = dyn_cast<MemTransferInst>(mi); mt != nullptr && isCounter(mt->getRawSource())) continue;
        ptr = mi->getRawDest();
      }
      if (ptr == nullptr || isCounter(ptr)) continue;
      i.setMetadata(LLVMContext::MD_noalias,
                    MDNode::concatenate(i.getMetadata(LLVMContext::MD_noalias), scopeList()));
    }
  }

  void step(BasicBlock& bb, std::uint64_t weight, std::uint64_t constant) {
    auto at = bb.getFirstInsertionPt();
    if (at == bb.end()) return;  // funclet pads of other platforms' EH; none on this target
    IRBuilder<> b(&bb, at);
    if (fuel_ == nullptr) {
      fuel_ = threadLocal(kFuelTls);
      sig_ = threadLocal(kSigTls);
    }
    LoadInst* f = quiet(b.CreateAlignedLoad(i64_, fuel_, Align(8)));
    quiet(b.CreateAlignedStore(b.CreateAdd(f, ConstantInt::get(i64_, weight)), fuel_, Align(8)));
    LoadInst* s = quiet(b.CreateAlignedLoad(i64_, sig_, Align(8)));
    quiet(b.CreateAlignedStore(b.CreateXor(s, ConstantInt::get(i64_, constant)), sig_, Align(8)));
  }

  Value* asI64(IRBuilder<>& b, Value* v) { return b.CreateZExtOrTrunc(v, i64_); }

  AtomicRMWInst* rmw(IRBuilder<>& b, AtomicRMWInst::BinOp op, Constant* g, Value* v) {
    return b.CreateAtomicRMW(op, g, v, MaybeAlign(8), AtomicOrdering::Monotonic);
  }

  void accountHeapCall(CallBase& call, StringRef callee) {
    IRBuilder<> b(&call);
    Constant* curr = counter(kCurr);
    if (callee == kRelease) {
      if (call.arg_size() < 2) return;
      rmw(b, AtomicRMWInst::Sub, curr, asI64(b, call.getArgOperand(1)));
      return;
    }
    Constant* total = counter(kTotal);
    Constant* peak = counter(kMax);
    Value* grow;   // added to the in-use count
    Value* added;  // added to the total
    if (callee == kAlloc) {
      if (call.arg_size() < 1) return;
      grow = asI64(b, call.getArgOperand(0));
      added = grow;
    } else {
      if (call.arg_size() < 4) return;
      Value* d = b.CreateSub(asI64(b, call.getArgOperand(3)), asI64(b, call.getArgOperand(1)));
      grow = d;
      added = b.CreateSelect(b.CreateICmpSGT(d, ConstantInt::get(i64_, 0)), d, ConstantInt::get(i64_, 0));
    }
    Value* old = rmw(b, AtomicRMWInst::Add, curr, grow);
    rmw(b, AtomicRMWInst::Add, total, added);
    rmw(b, AtomicRMWInst::Max, peak, old);  // signed maximum of the peak and the count before
  }

  static StringRef heapCallee(const CallBase& call) {
    auto* fn = dyn_cast<Function>(call.getCalledOperand()->stripPointerCasts());
    if (fn == nullptr) return {};
    StringRef n = fn->getName();
    if (n == kAlloc || n == kResize || n == kRelease) return n;
    return {};
  }

  // The flush goes right before the return; a musttail call must stay next to its return, so there
  // the flush goes before the call (the callee flushes its own counts).
  static Instruction* flushPoint(ReturnInst& ret) {
    Instruction* prev = ret.getPrevNode();
    if (prev != nullptr && isa<BitCastInst>(prev)) prev = prev->getPrevNode();
    if (auto* call = dyn_cast_or_null<CallInst>(prev); call != nullptr && call->isMustTailCall()) return call;
    return &ret;
  }

  void meterFunction(Function& f) {
    Hasher base;
    base.bytes(sourceKey_);
    base.bytes(f.getName());

    SmallVector<BasicBlock*, 32> blocks;
    SmallVector<std::uint64_t, 32> weights;
    SmallVector<std::pair<CallBase*, StringRef>, 4> heapCalls;
    SmallVector<ReturnInst*, 4> rets;
    for (BasicBlock& bb : f) {
      blocks.push_back(&bb);
      weights.push_back(blockWeight(bb));
      for (Instruction& i : bb) {
        if (auto* call = dyn_cast<CallBase>(&i)) {
          StringRef callee = heapCallee(*call);
          if (!callee.empty()) heapCalls.push_back({call, callee});
        } else if (auto* ret = dyn_cast<ReturnInst>(&i)) {
          rets.push_back(ret);
        }
      }
    }

    for (auto& [call, callee] : heapCalls) accountHeapCall(*call, callee);

    if (!rets.empty()) {
      FunctionCallee commit = commitFn();
      for (ReturnInst* ret : rets) {
        IRBuilder<> b(flushPoint(*ret));
        b.CreateCall(commit);
      }
    }

    for (std::size_t i = 0; i < blocks.size(); ++i) {
      Hasher h = base;
      h.word(i);
      step(*blocks[i], weights[i], h.finish());
    }
    if (scopes_ != nullptr) markApartFromCounters(f);
  }

  Module& m_;
  LLVMContext& ctx_;
  Type* i64_;
  MDNode* nosan_;
  std::string sourceKey_;
  MDNode* scopes_ = nullptr;
  Constant* fuel_ = nullptr;  // addresses of the thread-local counters, once a step needs them
  Constant* sig_ = nullptr;
};

struct MeterPass : PassInfoMixin<MeterPass> {
  PreservedAnalyses run(Module& m, ModuleAnalysisManager&) {
    if (!Meter(m).run()) return PreservedAnalyses::all();
    // The module-wide alias results stay cached unless abandoned explicitly; they still describe
    // the functions as they were before metering (many touching no memory).
    PreservedAnalyses pa = PreservedAnalyses::none();
    pa.abandon<GlobalsAA>();
    return pa;
  }
  // Also meter optnone (-O0) functions.
  static bool isRequired() { return true; }
};

// Loop-invariant code motion makes new loads and stores of the counters (before and after the
// loops it promoted them across) without the sanitizer exemption of the steps: restore it.
struct MeterQuietPass : PassInfoMixin<MeterQuietPass> {
  PreservedAnalyses run(Module& m, ModuleAnalysisManager&) {
    const GlobalVariable* fuel = m.getGlobalVariable(kFuelTls, true);
    const GlobalVariable* sig = m.getGlobalVariable(kSigTls, true);
    if (fuel == nullptr && sig == nullptr) return PreservedAnalyses::all();
    MDNode* nosan = MDNode::get(m.getContext(), {});
    for (Function& f : m) {
      for (Instruction& i : instructions(f)) {
        const Value* ptr = nullptr;
        if (auto* l = dyn_cast<LoadInst>(&i)) ptr = l->getPointerOperand();
        else if (auto* st = dyn_cast<StoreInst>(&i)) ptr = st->getPointerOperand();
        if (ptr == nullptr || i.getMetadata(LLVMContext::MD_alias_scope) == nullptr) continue;
        ptr = ptr->stripPointerCasts();
        if (ptr == fuel || ptr == sig) i.setMetadata("nosanitize", nosan);
      }
    }
    return PreservedAnalyses::all();  // metadata only
  }
  static bool isRequired() { return true; }
};

void registerMeter(PassBuilder& pb) {
  pb.registerOptimizerLastEPCallback([](ModulePassManager& mpm, OptimizationLevel level) {
    mpm.addPass(MeterPass());
    if (level != OptimizationLevel::O0) {
      // Keep the counters in registers across call-free loops.
      mpm.addPass(createModuleToFunctionPassAdaptor(
          createFunctionToLoopPassAdaptor(LICMPass(), /*UseMemorySSA=*/true)));
      mpm.addPass(MeterQuietPass());
    }
  });
}

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "nembra-meter", "1", registerMeter};
}
