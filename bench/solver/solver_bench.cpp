// Solver quality and time on generated instances and on the real hypergraphs of the instances
// folder. Per instance: the final connectivity metric, its ratio (to the generator's baseline, or
// to the reference metric the folder's README.md lists), validity, the solve time with all CPU
// threads, and the same solve with one CPU thread, which must give the same partition.
//
// Usage: solver_bench [quick] [size N S]... [instances DIR] [hgr FILE]...
//   default:   seeds 0-9 at 10,000 and 100,000 hyperedges, seed 0 at 1,000,000, and every
//              instance of the instances folder
//   quick:     seeds 0-2 at 10,000 hyperedges, and every instance of the folder
//   size:      seeds 0 to S-1 at N hyperedges in place of the default sizes (repeatable; S = 0
//              leaves the generated table out)
//   instances: the folder of real hypergraphs (*.hgr, with the reference table in README.md);
//              otherwise $NEMBRA_INSTANCES, otherwise ../shared/instances beside the project root
//   hgr:       only these files in the real table, with the references of the README.md beside
//              each (repeatable)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "solver_bench_common.h"

namespace {

using namespace solver_bench;  // NOLINT
namespace fs = std::filesystem;

// One row of the instances README's table.
struct Reference {
  std::string family;
  std::uint64_t part_limit = 0;  // 0: not given
  std::uint64_t metric = 0;      // 0: not given
};

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t`"), e = s.find_last_not_of(" \t`\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A count as the README writes it ("10,624"); 0 when the cell holds anything else.
std::uint64_t count_of(const std::string& cell) {
  std::string digits;
  for (char c : cell) {
    if (c == ',') continue;
    if (c < '0' || c > '9') return 0;
    digits += c;
  }
  return digits.empty() || digits.size() > 18 ? 0 : std::stoull(digits);
}

std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line.substr(line.find('|') + 1));
  std::string cell;
  while (std::getline(in, cell, '|')) cells.push_back(trim(cell));
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

// The table of readme: its rows by file name, in table order. The columns are found by their
// headers "file", "family", "part limit" and "reference km1"; a table without "file" and
// "reference km1" gives nothing.
std::vector<std::pair<std::string, Reference>> read_references(const fs::path& readme) {
  std::vector<std::pair<std::string, Reference>> rows;
  std::ifstream in(readme);
  std::string line;
  int file_col = -1, family_col = -1, limit_col = -1, metric_col = -1;
  while (std::getline(in, line)) {
    if (trim(line).rfind('|', 0) != 0) {
      file_col = metric_col = -1;  // a table ends at its first line that is not a row
      continue;
    }
    const std::vector<std::string> cells = cells_of(line);
    if (file_col < 0 || metric_col < 0) {
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] == "file") file_col = int(i);
        else if (cells[i] == "family") family_col = int(i);
        else if (cells[i] == "part limit") limit_col = int(i);
        else if (cells[i] == "reference km1") metric_col = int(i);
      }
      continue;
    }
    if (int(cells.size()) <= std::max(file_col, metric_col) || cells[file_col].find("---") != std::string::npos)
      continue;
    Reference r;
    if (family_col >= 0 && family_col < int(cells.size())) r.family = cells[family_col];
    if (limit_col >= 0 && limit_col < int(cells.size())) r.part_limit = count_of(cells[limit_col]);
    r.metric = count_of(cells[metric_col]);
    rows.emplace_back(cells[file_col], r);
  }
  return rows;
}

// The instances folder: the argument, the setting, or ../shared/instances beside the project root
// (or beside the folder that holds it, for a worktree one level down).
fs::path instances_folder(const std::string& argument) {
  if (!argument.empty()) return argument;
  if (const char* set = std::getenv("NEMBRA_INSTANCES"); set != nullptr && *set != 0) return set;
  const fs::path root = NEMBRA_PROJECT_ROOT;
  for (const fs::path& p : {root / ".." / "shared" / "instances", root / ".." / ".." / "shared" / "instances"})
    if (fs::is_directory(p)) return p.lexically_normal();
  return (root / ".." / "shared" / "instances").lexically_normal();
}

struct RealInstance {
  fs::path path;
  Reference reference;
  bool listed = false;  // in the README's table
};

// The real instances: the given files, else every *.hgr of folder, the README's order first.
std::vector<RealInstance> real_instances(const fs::path& folder, const std::vector<std::string>& files) {
  std::vector<RealInstance> out;
  if (!files.empty()) {
    for (const std::string& f : files) {
      RealInstance r{f, {}, false};
      for (const auto& [name, ref] : read_references(fs::path(f).parent_path() / "README.md"))
        if (name == r.path.filename().string()) r.reference = ref, r.listed = true;
      out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".hgr") found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  const auto table = read_references(folder / "README.md");
  if (table.empty()) std::printf("%s has no reference table: no ratios\n", (folder / "README.md").c_str());
  for (const auto& [name, ref] : table) {
    out.push_back({folder / name, ref, true});
    found.erase(std::remove(found.begin(), found.end(), name), found.end());
  }
  for (const std::string& name : found) out.push_back({folder / name, {}, false});
  return out;
}

struct Tally {
  double ratio_sum = 0, log_ratio_sum = 0, ms_sum = 0, rounds_sum = 0;
  int runs = 0, valid = 0, below = 0, with_ratio = 0, same = 0;
  double worst = 0;
  void add(bool ok, double ratio, double ms, long rounds, bool same_partition) {
    ++runs;
    ms_sum += ms;
    rounds_sum += double(rounds);
    same += same_partition;
    if (!ok) return;
    ++valid;
    if (ratio <= 0) return;
    ++with_ratio;
    ratio_sum += ratio;
    log_ratio_sum += std::log(ratio);
    worst = std::max(worst, ratio);
  }
};

// metric / reference, 0 when either is missing.
double ratio_of(std::int64_t m, std::uint64_t reference) {
  return m < 0 || reference == 0 ? 0.0 : double(m) / double(reference);
}
std::string ratio_text(double ratio) {
  if (ratio <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", ratio);
  return text;
}

// One instance over one and all threads: its row's figures. Returns the failures (a failed solve,
// an invalid partition, different partitions).
struct Row {
  std::int64_t metric = -1;
  ThreadRuns runs;
};
int measure(Bench& b, Challenge& inst, Row& row) {
  row.runs = solve_over_threads(b, inst);
  row.metric = row.runs.all.ok ? metric(b, inst, row.runs.all.partition) : -1;
  return (row.metric < 0) + !row.runs.same();
}

std::string same_text(const ThreadRuns& r) {
  if (!r.one.ok || !r.all.ok) return "SOLVE FAILED";
  return r.same() ? "same" : "DIFFERENT";
}

int generated_table(Bench& b, std::uint32_t hyperedges, int seeds) {
  int failures = 0;
  Tally t;
  const std::string name = std::to_string(hyperedges);
  for (int seed = 0; seed < seeds; ++seed) {
    Challenge inst{};
    if (!generated(b, hyperedges, seed, inst)) {
      std::printf("%-10s %-4d generation failed\n", name.c_str(), seed);
      ++failures;
      continue;
    }
    Row row;
    failures += measure(b, inst, row);
    const std::uint32_t base = inst.baseline_connectivity_metric;
    const double ratio = ratio_of(row.metric, base);
    std::printf("%-10s %-4d %-8u %-9u %-9lld %-7s %-5s %-9.1f %-9.1f %-7ld %s\n", name.c_str(), seed, inst.num_nodes,
                base, static_cast<long long>(row.metric), ratio_text(ratio).c_str(), row.metric >= 0 ? "yes" : "NO",
                row.runs.all.ms, row.runs.one.ms, row.runs.all.rounds, same_text(row.runs).c_str());
    std::fflush(stdout);
    t.add(row.metric >= 0, ratio, row.runs.all.ms, row.runs.all.rounds, row.runs.same());
    t.below += ratio > 0 && ratio < 1.0;
  }
  if (t.runs > 0)
    std::printf("summary %s: valid %d/%d, ratio mean %.4f worst %.4f, below 1.0 on %d, mean solve %.1f ms, "
                "mean rounds1 %.1f, same partition with 1 thread on %d/%d\n",
                name.c_str(), t.valid, t.runs, t.with_ratio > 0 ? t.ratio_sum / t.with_ratio : 0.0, t.worst, t.below,
                t.ms_sum / t.runs, t.rounds_sum / t.runs, t.same, t.runs);
  return failures;
}

int real_table(Bench& b, const std::vector<RealInstance>& instances) {
  int failures = 0;
  Tally t;
  int within = 0;  // at most 1.02 times the reference
  std::printf("%-22s %-8s %-8s %-6s %-9s %-9s %-7s %-5s %-9s %-9s %s\n", "instance", "nodes", "pins", "limit",
              "reference", "metric", "ratio", "valid", "solve_ms", "1thr_ms", "1 thread  family");
  for (const RealInstance& r : instances) {
    const std::string name = r.path.filename().string();
    nembra_host::HgrHypergraph hg;
    std::string error;
    if (!fs::exists(r.path)) {
      std::printf("%-22s missing (listed in README.md, no file)\n", name.c_str());
      ++failures;
      continue;
    }
    if (!nembra_host::read_hgr_file(r.path.string(), hg, error)) {
      std::printf("%-22s unreadable: %s\n", name.c_str(), error.c_str());
      ++failures;
      continue;
    }
    Challenge inst = from_hypergraph(b, hg);
    Row row;
    failures += measure(b, inst, row);
    const double ratio = ratio_of(row.metric, r.reference.metric);
    std::printf("%-22s %-8u %-8u %-6u %-9s %-9lld %-7s %-5s %-9.1f %-9.1f %-9s %s\n", name.c_str(), inst.num_nodes,
                inst.num_pins, inst.max_part_size,
                r.reference.metric != 0 ? std::to_string(r.reference.metric).c_str() : "-",
                static_cast<long long>(row.metric), ratio_text(ratio).c_str(), row.metric >= 0 ? "yes" : "NO", row.runs.all.ms,
                row.runs.one.ms, same_text(row.runs).c_str(), r.reference.family.c_str());
    if (r.reference.part_limit != 0 && r.reference.part_limit != inst.max_part_size)
      std::printf("  note: README.md gives part limit %llu, solved with %u: the ratio compares unlike limits\n",
                  static_cast<unsigned long long>(r.reference.part_limit), inst.max_part_size);
    if (!r.listed) std::printf("  note: not in README.md's table, no reference\n");
    std::fflush(stdout);
    t.add(row.metric >= 0, ratio, row.runs.all.ms, 0, row.runs.same());
    within += ratio > 0 && ratio <= 1.02;
  }
  if (t.runs > 0)
    std::printf("summary real: valid %d/%d, ratio to reference geometric mean %.4f worst %.4f, at most 1.02 on %d/%d, "
                "mean solve %.1f ms, same partition with 1 thread on %d/%d\n",
                t.valid, t.runs, t.with_ratio > 0 ? std::exp(t.log_ratio_sum / t.with_ratio) : 0.0, t.worst, within,
                t.with_ratio, t.ms_sum / t.runs, t.same, t.runs);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  struct Size {
    std::uint32_t hyperedges;
    int seeds;
  };
  std::vector<Size> only;  // "size N S": only N hyperedges, seeds 0..S-1 (repeatable)
  std::vector<std::string> files;
  std::string folder_argument;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "quick") {
      quick = true;
    } else if (a == "hgr" && i + 1 < argc) {
      files.push_back(argv[++i]);
    } else if (a == "instances" && i + 1 < argc) {
      folder_argument = argv[++i];
    } else if (a == "size" && i + 2 < argc) {
      only.push_back({static_cast<std::uint32_t>(std::stoul(argv[i + 1])), std::stoi(argv[i + 2])});
      i += 2;
    } else {
      std::fprintf(stderr, "usage: solver_bench [quick] [size N S]... [instances DIR] [hgr FILE]...\n");
      return 1;
    }
  }
  Bench b;
  if (!b.open()) return 1;

  const std::vector<Size> sizes = !only.empty() ? only
                                  : quick       ? std::vector<Size>{{10000, 3}}
                                                : std::vector<Size>{{10000, 10}, {100000, 10}, {1000000, 1}};
  int failures = 0;
  bool any_generated = false;
  for (const Size& s : sizes) any_generated |= s.seeds > 0;
  if (any_generated) {
    std::printf("generated instances (ratio: metric / generator's baseline; solve_ms with all threads)\n");
    std::printf("%-10s %-4s %-8s %-9s %-9s %-7s %-5s %-9s %-9s %-7s %s\n", "instance", "seed", "nodes", "baseline",
                "metric", "ratio", "valid", "solve_ms", "1thr_ms", "rounds1", "1 thread");
    for (const Size& s : sizes) failures += generated_table(b, s.hyperedges, s.seeds);
  }

  const fs::path folder = instances_folder(folder_argument);
  if (files.empty() && !fs::is_directory(folder)) {
    std::printf("\nreal instances: no folder %s (a plain clone lacks it: give one with 'instances DIR' or "
                "NEMBRA_INSTANCES); real table left out\n",
                folder.c_str());
  } else {
    const std::vector<RealInstance> instances = real_instances(folder, files);
    std::printf("\nreal instances of %s (ratio: metric / reference km1 of its README.md; solve_ms with all threads)\n",
                files.empty() ? folder.c_str() : "the given files");
    failures += real_table(b, instances);
  }
  return failures == 0 ? 0 : 2;
}
