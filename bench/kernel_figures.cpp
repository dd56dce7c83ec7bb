// What the kernel says about a running copy of the program: its CPU time and
// scheduling from /proc, its memory from smaps_rollup, and the traffic on the
// bench's own loopback (interface counters, and ss for each socket).

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support.h"

namespace ddns::bench {
namespace {

// Turns the text of /proc files and of ss into figures for one process or for the loopback,
// keeping no state between calls. Most counters only grow, so a caller takes a sample before and
// after a stretch of work and subtracts. CPU time is read in two ways, in coarse ticks for the
// whole process and in nanoseconds for each live thread, and cpuNsBetween decides which to
// believe. The loopback readers answer only when isolated is set, since the host's loopback
// carries other programs' traffic too.
std::int64_t tickNs() { return 1000000000 / ::sysconf(_SC_CLK_TCK); }

std::optional<double> statusKiB(int pid, const std::string& field) {
  std::istringstream status(
      readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      // stod skips the padding and stops at the unit: "VmHWM:   5120 kB" gives 5120.
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

CpuSample readCpu(int pid) {
  CpuSample sample;
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = readFile(dir + "/stat");
  // The name stands in parentheses and may itself hold spaces or ")", so the fields are counted
  // from the last one.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    throw std::runtime_error("cannot read " + dir + "/stat");
  }
  // After the name come the fields from the third (state) on; utime and
  // stime are the 14th and 15th.
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> values;
  for (std::string field; fields >> field && values.size() < 13;) {
    values.push_back(field);
  }
  if (values.size() < 13) throw std::runtime_error("short " + dir + "/stat");
  // values[0] is field 3, so field n is at n - 3: utime at 11, stime at 12, and minor faults
  // (field 10) at 7.
  sample.groupNs = (std::stoll(values[11]) + std::stoll(values[12])) * tickNs();
  sample.minorFaults = std::stoll(values[7]);

  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator(dir + "/task", error)) {
    std::istringstream in(readFile(task.path().string() + "/schedstat"));
    std::int64_t run = 0, wait = 0, slices = 0;
    // A thread that ended since the listing has no schedstat to read and is left out.
    if (in >> run >> wait >> slices) {
      sample.liveNs += run;
      sample.slices += slices;
      ++sample.threads;
    }
  }
  return sample;
}

// Live threads give the finer figure but lose the time of threads that ended. At 100 ticks a
// second the tolerance is 20 ms: live 35 ms and group 40 ms give 35; live 5 ms and group 60 ms
// give 60, as a thread must have ended.
double cpuNsBetween(const CpuSample& a, const CpuSample& b) {
  std::int64_t live = b.liveNs - a.liveNs;
  std::int64_t group = b.groupNs - a.groupNs;
  if (std::llabs(group - live) <= 2 * tickNs())
    return static_cast<double>(live);
  return static_cast<double>(group);
}

std::optional<double> readPeakResident(int pid) {
  return statusKiB(pid, "VmHWM");
}

MemorySample readMemory(int pid) {
  MemorySample sample;
  std::istringstream rollup(
      readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    double value = std::atof(line.c_str() + colon + 1);
    if (key == "Rss") sample.rss = value;
    if (key == "Pss") sample.pss = value;
    if (key == "Pss_Anon") sample.pssAnon = value;
    if (key == "Private_Dirty") sample.privateDirty = value;
  }
  // Without a readable smaps_rollup, the resident size still comes from status.
  if (!sample.rss) sample.rss = statusKiB(pid, "VmRSS");
  return sample;
}

std::optional<WireSample> readLoopback() {
  if (!isolated) return std::nullopt;
  std::istringstream dev(readFile("/proc/net/dev"));
  for (std::string line; std::getline(dev, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || trim(line.substr(0, colon)) != "lo") {
      continue;
    }
    std::istringstream fields(line.substr(colon + 1));
    std::vector<double> values;
    for (double value; fields >> value;) values.push_back(value);
    if (values.size() < 10) break;
    // Eight receive columns come first, so 8 and 9 are the bytes and packets sent. Loopback
    // traffic is counted on both sides; taking one counts each packet once.
    return WireSample{values[8], values[9]};
  }
  throw std::runtime_error("no loopback counters in /proc/net/dev");
}

// TCP payload on the program's connections to the given ports, from the

std::optional<TcpSample> readClientTcp(const std::vector<int>& serverPorts) {
  if (!isolated) return std::nullopt;
  std::string filter;
  for (int port : serverPorts) {
    // Matching the destination port picks the client's end of each connection and leaves out the
    // server's, which would double the sums.
    filter += (filter.empty() ? "" : " or ") + std::string("dport = :") +
              std::to_string(port);
  }
  std::string command =
      "ss -tinH state established '( " + filter + " )' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run ss");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  if (::pclose(pipe) != 0) throw std::runtime_error("ss failed");
  TcpSample sample;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // ss indents the detail line under each socket, so only an unindented line counts as a new
    // one.
    if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0]))) {
      ++sample.sockets;
    }
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.rfind("bytes_sent:", 0) == 0) {
        sample.sent += std::stod(word.substr(11));
      } else if (word.rfind("bytes_received:", 0) == 0) {
        sample.received += std::stod(word.substr(15));
      }
    }
  }
  return sample;
}

}  // namespace ddns::bench
