// The static build beside the dynamic one, in the same run: the first pass
// (CPU and instructions) with each trust store, memory over 3 and 10,000
// passes, a steady pass's instructions, the stripped binaries and the
// container image that tools/package makes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "parts.h"
#include "support.h"

namespace ddns::bench {
namespace {

// One build's copies of the program, each on its own IP-echo port.
struct Build {
  // Part of the callgrind output file's name, which keeps the two builds' files apart.
  std::string name;
  // Run with a pass count of 1, so it has to end by itself after its first pass.
  std::string once;
  // Serves three figures: the stripped size, the first pass's CPU and the memory after 3 passes.
  std::string paced;
  std::string fast;
  // Ends by itself after DDNS_BENCH_STEADY_PASSES passes. The static one is also the file whose
  // presence says that a static build exists.
  std::string steady;
  // Each port belongs to the copy of the same name: servers started on another port would not be
  // found by it.
  int oncePort;
  int pacedPort;
  int fastPort;
  int steadyPort;
};

// Empty when either side is missing or the divisor is 0, so that the report prints its missing
// text and a JSON null instead of an infinity.
std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

// What the first pass of a fresh start costs under callgrind.
std::optional<double> firstPassInstructionsOf(const Build& build,
                                              const std::string& trustStore,
                                              const std::string& scratch) {
  // The members left out keep their defaults: connections stay open and no idle timeout applies.
  // The run borrows the string's characters, so the build has to outlive the call.
  return instructionsOfRun({build.once.c_str(), build.oncePort, 1}, trustStore,
                           scratch + "-callgrind-" + build.name + ".out");
}

// A pass back to back on kept connections: a copy that ends after its
// DDNS_BENCH_STEADY_PASSES passes, less one that ends after its first.
std::optional<double> steadyPassInstructions(const Build& build,
                                             const std::string& trustStore,
                                             const std::string& scratch) {
  // Has to be more than 1, as the difference below is divided by passes - 1.
  std::size_t passes = DDNS_BENCH_STEADY_PASSES;
  auto all = instructionsOfRun({build.steady.c_str(), build.steadyPort, passes},
                               trustStore,
                               scratch + "-callgrind-" + build.name + ".out");
  // Writes to the same file name as the run above. That works because the runs follow one another
  // and instructionsOfRun removes its file when done; run at the same time they would overwrite
  // each other.
  auto first = firstPassInstructionsOf(build, trustStore, scratch);
  if (!all || !first) return std::nullopt;
  // What both runs do once, the start, the first pass and the exit, cancels out. With 50 passes,
  // the remainder is the work of 49 and is divided by 49.
  return (*all - *first) / static_cast<double>(passes - 1);
}

// In KiB. A field stays empty where the kernel's figure could not be read; its line and its ratio
// are then reported as n/a.
struct Memory {
  std::optional<double> peakAfter3;
  std::optional<double> peakAfter10000;
  std::optional<double> privateDirtyAfter3;
  std::optional<double> privateDirtyAfter10000;
};

// After 3 passes a second apart (read in the pause after the third), then
// after 10,000 back to back.
Memory memoryOf(const Build& build, const std::string& trustStore) {
  Memory memory;
  {
    // The inner scope ends the paced program and then its servers before the fast ones are made,
    // so the second reading is not taken beside the first copy.
    Servers servers(build.pacedPort);
    test::Program program(programEnvironment(servers, trustStore), {},
                          build.paced);
    PassChecker checker;
    waitForPasses(program, checker, 3, seconds(60));
    // Both readings come from the kernel's files on a live process, so they have to be taken
    // before the program object leaves its scope.
    memory.peakAfter3 = readPeakResident(program.pid());
    memory.privateDirtyAfter3 = readMemory(program.pid()).privateDirty;
  }
  Servers servers(build.fastPort);
  test::Program program(programEnvironment(servers, trustStore), {},
                        build.fast);
  // A new checker for a new program: it remembers how many passes of one program's output it has
  // already checked.
  PassChecker checker;
  // Allows 600 s, which asks for about 17 passes a second; the bench's own deadline can cut this
  // shorter.
  waitForPasses(program, checker, 10000, seconds(600));
  memory.peakAfter10000 = readPeakResident(program.pid());
  memory.privateDirtyAfter10000 = readMemory(program.pid()).privateDirty;
  return memory;
}

// The copy's size once stripped of its symbols and debug information.
std::optional<double> strippedKiB(const std::string& copy,
                                  const std::string& scratch) {
  // strip writes to a file of its own, because the copy itself is still to be run by the later
  // measurements.
  const std::string out = scratch + "-stripped";
  std::string command = "strip -o '" + out + "' '" + copy + "' 2>/dev/null";
  std::optional<double> size;
  // Nonzero when strip is absent or fails. The size then stays empty, and the report shows n/a
  // instead of the bench stopping.
  if (std::system(command.c_str()) == 0) {
    std::error_code error;
    auto bytes = std::filesystem::file_size(out, error);
    if (!error) size = static_cast<double>(bytes) / 1024.0;
  }
  // Done on success and failure alike, since the next build's call uses the same name.
  std::remove(out.c_str());
  return size;
}

// Each platform's image in the newest archive tools/package made, compressed
// as a registry sends it; "not built" without one.
void reportImages(Report& report) {
  std::filesystem::path newest;
  std::error_code error;
  // With the error code passed, a directory that cannot be opened gives an empty range instead of
  // an exception, and the result is "not built".
  for (const auto& entry :
       std::filesystem::directory_iterator(DDNS_BENCH_DIST_DIR, error)) {
    std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // ddns-keeper-1-oci.tar passes, old-ddns-keeper-1-oci.tar does not.
    if (name.rfind("ddns-keeper-", 0) != 0 || !name.ends_with("-oci.tar")) {
      continue;
    }
    // The empty test has to come first, as asking for the write time of an empty path throws. Of
    // two archives with equal times, the one met first stays.
    if (newest.empty() || std::filesystem::last_write_time(entry.path()) >
                              std::filesystem::last_write_time(newest)) {
      newest = entry.path();
    }
  }
  const std::string label =
      "container image, compressed (manifest, config and layers)";
  if (newest.empty()) {
    report.text("static_build_image", label, "not built");
    return;
  }
  report.text("static_build_image_archive", "container image archive",
              newest.filename().string());
  std::string command = std::string("python3 '") + DDNS_BENCH_IMAGE_SIZES +
                        "' '" + newest.string() + "'";
  // The pointer closes the pipe on leaving the function. If popen fails it is null, pclose is not
  // called and the loop below does not run.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"),
                                             ::pclose);
  std::string lines;
  char buffer[256];
  // A line longer than 255 characters arrives in pieces, which the appending joins again.
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    lines += buffer;
  }
  std::istringstream in(lines);
  std::string platform;
  double bytes = 0;
  bool any = false;
  // Reads pairs of platform and byte count, and stops at the first that does not parse. For
  // example, "linux/amd64 5242880" is reported under the key ending in linux_amd64 as 5.00 MiB.
  while (in >> platform >> bytes) {
    std::string key = platform;
    for (char& c : key) {
      if (c == '/') c = '_';
    }
    report.number("static_build_image_mib_" + key, label + ", " + platform,
                  bytes / (1024.0 * 1024.0), "MiB", 2);
    any = true;
  }
  // An archive was found but the script printed no usable pair, which is kept distinct from "not
  // built".
  if (!any) report.text("static_build_image", label, "n/a (unreadable)");
}

}  // namespace

// The image figures come first because they need no static build. After the check, each
// measurement runs both builds and finishes before the next begins.
void measureStaticBuild(Report& report, const std::string& trustStore,
                        const std::optional<std::string>& bundle,
                        const std::string& scratch) {
  reportImages(report);
  const std::string staticDir = DDNS_BENCH_STATIC_DIR;
  // The steady copy stands for the whole set: where it exists, the other three are taken to exist
  // too.
  if (staticDir.empty() ||
      !std::filesystem::exists(staticDir + "/ddns-keeper-bench-steady")) {
    report.text("static_build", "static build",
                "n/a (none built; ./tools/bench makes one)");
    return;
  }
  // The initialisers follow the order of Build's fields, four paths and then their four ports. The
  // references below rely on static being first and dynamic second.
  const Build builds[] = {
      {"static", staticDir + "/ddns-keeper-bench-once",
       staticDir + "/ddns-keeper-bench-paced",
       staticDir + "/ddns-keeper-bench-fast",
       staticDir + "/ddns-keeper-bench-steady", DDNS_BENCH_STATIC_ONCE_PORT,
       DDNS_BENCH_STATIC_PACED_PORT, DDNS_BENCH_STATIC_FAST_PORT,
       DDNS_BENCH_STATIC_STEADY_PORT},
      {"dynamic", DDNS_BENCH_ONCE, DDNS_BENCH_PACED, DDNS_BENCH_FAST,
       DDNS_BENCH_STEADY, DDNS_BENCH_ONCE_PORT, DDNS_BENCH_PACED_PORT,
       DDNS_BENCH_FAST_PORT, DDNS_BENCH_STEADY_PORT},
  };
  const Build& statik = builds[0];
  const Build& dynamic = builds[1];

  auto sizeStatic = strippedKiB(statik.paced, scratch);
  auto sizeDynamic = strippedKiB(dynamic.paced, scratch);
  report.number("static_build_stripped_kib_static",
                "binary size, stripped, static", sizeStatic, "KiB", 0);
  report.number("static_build_stripped_kib_dynamic",
                "binary size, stripped, dynamic (without its libraries)",
                sizeDynamic, "KiB", 0);

  // The trust stores as the first-pass part has them: the system's (a
  // hashed directory, where the system has one) and SSL_CERT_FILE naming
  // its bundle, each with the test CA.
  struct Store {
    std::string trustStore;
    std::string key;
    std::string what;
  };
  std::vector<Store> stores;
  // When trustStore names a file, the system's store is not measured. The entry added after this
  // is unconditional, so the list holds one or two stores.
  if (trustStore.empty()) {
    stores.push_back({"", "dir", "system trust store + test CA"});
  }
  stores.push_back(bundle ? Store{*bundle, "bundle",
                                  "SSL_CERT_FILE naming the system's bundle + "
                                  "test CA"}
                          : Store{test::testCAFile(), "test_ca",
                                  "SSL_CERT_FILE naming the test CA alone"});

  // An odd count, so the median is one start's own value, the fourth of the seven when sorted.
  constexpr int kStarts = 7;
  std::cerr << "== static build: first pass, " << stores.size()
            << " trust stores, static and dynamic in turn (" << kStarts
            << " starts each)\n";
  {
    // Both pairs of servers stay up through all the starts, which the two builds' separate ports
    // allow.
    Servers staticServers(statik.pacedPort);
    Servers dynamicServers(dynamic.pacedPort);
    // Two lists for each store, static at 2 * s and dynamic at 2 * s + 1. With two stores, index 2
    // is the second store's static build and 3 its dynamic one.
    std::vector<std::vector<double>> cpu(stores.size() * 2);
    // The starts are the outer loop, so that builds and stores take turns and a slow change in the
    // machine's load falls on all of them. Two stores make 7 * 2 * 2 = 28 starts.
    for (int i = 0; i < kStarts; ++i) {
      for (std::size_t s = 0; s < stores.size(); ++s) {
        // The first of the pair is CPU time; the wall time beside it is not used.
        cpu[2 * s].push_back(
            firstPass(staticServers, stores[s].trustStore, statik.paced).first);
        cpu[2 * s + 1].push_back(
            firstPass(dynamicServers, stores[s].trustStore, dynamic.paced)
                .first);
      }
    }
    for (std::size_t s = 0; s < stores.size(); ++s) {
      const std::string key = "static_build_first_pass_cpu_ms_";
      const std::string label =
          "first pass CPU (start to third line, median "
          "of " +
          std::to_string(kStarts) + "), ";
      double a = median(cpu[2 * s]);
      double b = median(cpu[2 * s + 1]);
      report.number(key + "static_" + stores[s].key,
                    label + "static, " + stores[s].what, a, "ms", 1);
      report.number(key + "dynamic_" + stores[s].key,
                    label + "dynamic, " + stores[s].what, b, "ms", 1);
      report.number("static_build_first_pass_cpu_ratio_" + stores[s].key,
                    "first pass CPU, static / dynamic, " + stores[s].what,
                    a / b, "", 2);
    }
  }

  std::cerr << "== static build: first and steady passes under callgrind\n";
  const std::string noValgrind = "n/a (valgrind not installed)";
  for (const Store& store : stores) {
    // One run each will do, where CPU time took a median of seven: an instruction count does not
    // follow the machine's load.
    auto a = firstPassInstructionsOf(statik, store.trustStore, scratch);
    auto b = firstPassInstructionsOf(dynamic, store.trustStore, scratch);
    const std::string key = "static_build_first_pass_instructions_m_";
    const std::string label = "first pass instructions (callgrind), ";
    report.number(key + "static_" + store.key, label + "static, " + store.what,
                  inMillions(a), "M", 1, noValgrind);
    report.number(key + "dynamic_" + store.key,
                  label + "dynamic, " + store.what, inMillions(b), "M", 1,
                  noValgrind);
    report.number("static_build_first_pass_instructions_ratio_" + store.key,
                  "first pass instructions, static / dynamic, " + store.what,
                  ratio(a, b), "", 3, noValgrind);
  }
  const std::string steadyWhat =
      "a steady pass back to back on kept connections (passes 2 to " +
      std::to_string(DDNS_BENCH_STEADY_PASSES) + ")";
  // Measured with the bench's own trustStore only, not once per store. Each call makes two
  // callgrind runs, the steady copy and then the once copy.
  auto steadyStatic = steadyPassInstructions(statik, trustStore, scratch);
  auto steadyDynamic = steadyPassInstructions(dynamic, trustStore, scratch);
  report.number("static_build_steady_pass_instructions_m_static",
                "instructions of " + steadyWhat + " (callgrind), static",
                inMillions(steadyStatic), "M", 3, noValgrind);
  report.number("static_build_steady_pass_instructions_m_dynamic",
                "instructions of " + steadyWhat + " (callgrind), dynamic",
                inMillions(steadyDynamic), "M", 3, noValgrind);
  report.number("static_build_steady_pass_instructions_ratio",
                "instructions of a steady pass, static / dynamic",
                ratio(steadyStatic, steadyDynamic), "", 3, noValgrind);

  std::cerr << "== static build: memory after 3 passes 1 s apart and after "
               "10,000 back to back, static then dynamic\n";
  // The static copies have finished before the dynamic ones start, so the two builds do not run
  // side by side here.
  Memory memoryStatic = memoryOf(statik, trustStore);
  Memory memoryDynamic = memoryOf(dynamic, trustStore);
  struct Figure {
    std::string key;
    std::string label;
    // A pointer to member, so that one table row reads the same field from both builds' results.
    std::optional<double> Memory::*field;
  };
  const Figure figures[] = {
      {"vmhwm_kib_after_3", "peak resident memory (VmHWM) after 3 passes",
       &Memory::peakAfter3},
      {"vmhwm_kib_after_10000",
       "peak resident memory (VmHWM) after 10,000 passes",
       &Memory::peakAfter10000},
      {"private_dirty_kib_after_3", "private dirty memory after 3 passes",
       &Memory::privateDirtyAfter3},
      {"private_dirty_kib_after_10000",
       "private dirty memory after 10,000 passes",
       &Memory::privateDirtyAfter10000},
  };
  for (const Figure& figure : figures) {
    auto a = memoryStatic.*figure.field;
    auto b = memoryDynamic.*figure.field;
    report.number("static_build_" + figure.key + "_static",
                  figure.label + ", static", a, "KiB", 0);
    report.number("static_build_" + figure.key + "_dynamic",
                  figure.label + ", dynamic", b, "KiB", 0);
    // Empty unless both builds gave a figure; 6000 against 8000 KiB prints 0.75.
    report.number("static_build_" + figure.key + "_ratio",
                  figure.label + ", static / dynamic", ratio(a, b), "", 2);
  }
}

}  // namespace ddns::bench
