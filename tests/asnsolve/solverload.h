// Puts a problem into the solver's state as the program does: read by the
// solver's own reader, then prepared by the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "solver.h"

inline void load(const std::string &text)
{
  release_all();
  FILE *f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  epsilon = parse_fd(fileno(f));
  fclose(f);
  prepare(10.0);
}

// One left-hand node with an arc of each cost to its own right-hand node.
inline void load_star(const std::vector<int> &costs)
{
  std::string text =
      "p asn " + std::to_string(costs.size() + 1) + " " + std::to_string(costs.size()) + "\nn 1\n";
  for (size_t i = 0; i < costs.size(); i++)
    text += "a 1 " + std::to_string(i + 2) + " " + std::to_string(costs[i]) + "\n";
  load(text);
}

inline std::string printed(void (*print)())
{
  testing::internal::CaptureStdout();
  print();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
