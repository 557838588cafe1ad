// The shared test vectors (Wycheproof, JSONTestSuite), kept next to the
// source tree (source_dir.h) in ../shared/vectors, and the one reader of
// Wycheproof files. A test that needs a
// vector file fails, never skips, when the file is not there: a missing
// checkout must not pass as a green run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "source_dir.h"

namespace tavrin::testing {

inline std::string VectorsDir() { return SourceDir() + "/../shared/vectors"; }

// The full path of a file under the vectors folder ("wycheproof/x.json");
// the current test fails, naming the path, when it is not there.
inline std::string VectorFile(const std::string& Relative) {
  const std::string path = VectorsDir() + "/" + Relative;
  if (!std::ifstream(path)) ADD_FAILURE() << "missing test vector file " << path << " (the shared vectors belong next to the source tree)";
  return path;
}

// The tests of a Wycheproof file, one row each: tcId, result, then the
// fields named in Fields, "" where a field is absent or empty. A name
// "group.X" takes X from the test's group ("group.X.Y" takes Y from the
// group's object X); "int:X" gives the hex field X as the decimal of its
// signed big-endian value; a list (the flags) comes joined by ",". python3
// reads the JSON. The current test fails
// when the file is missing or cannot be read.
inline std::vector<std::vector<std::string>> WycheproofTests(const std::string& File,
                                                             const std::vector<std::string>& Fields) {
  std::vector<std::vector<std::string>> rows;
  const std::string path = VectorFile("wycheproof/" + File);
  if (::testing::Test::HasFailure()) return rows;
  static const char kScript[] =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "def get(g,t,f):\n"
      "  if f.startswith('group.'):\n"
      "    v=g\n"
      "    for part in f[6:].split('.'): v=v.get(part,'') if isinstance(v,dict) else ''\n"
      "  elif f.startswith('int:'):\n"
      "    h=t.get(f[4:],'')\n"
      "    v=str(int.from_bytes(bytes.fromhex(h),'big',signed=True)) if h else ''\n"
      "  else: v=t.get(f,'')\n"
      "  if isinstance(v,list): v=','.join(v)\n"
      "  v=str(v) if v not in (None,'') else ''\n"
      "  return v or '-'\n"
      "for g in d['testGroups']:\n"
      "  for t in g['tests']:\n"
      "    print(' '.join([str(t['tcId']),t['result']]+[get(g,t,f) for f in sys.argv[2:]]))\n";
  char scriptPath[] = "/tmp/tavrin-wycheproof-XXXXXX.py";
  const int fd = mkstemps(scriptPath, 3);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a script file for " << path;
    return rows;
  }
  const bool written = write(fd, kScript, sizeof kScript - 1) == static_cast<ssize_t>(sizeof kScript - 1);
  close(fd);
  std::string command = std::string("/usr/bin/python3 ") + scriptPath + " '" + path + "'";
  for (const std::string& f : Fields) command += " '" + f + "'";
  std::string out;
  int status = -1;
  if (written) {
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      status = pclose(p);
    }
  }
  unlink(scriptPath);
  if (status != 0) {
    ADD_FAILURE() << "python3 could not read " << path;
    return rows;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> row;
    for (std::string f; in >> f;) row.push_back(f == "-" ? std::string() : f);
    if (row.size() != Fields.size() + 2) {
      ADD_FAILURE() << "unexpected row in " << path << ": " << line;
      continue;
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) ADD_FAILURE() << "no tests in " << path;
  return rows;
}

}  // namespace tavrin::testing
