#pragma once

// The media benchmark's robustness rows: how each media profile of the
// service rides out a poor or changing input (see robustness.cc).

#include <string>
#include <vector>

namespace vf::mediabench {

struct RobustnessOptions {
  std::vector<std::string> profiles;  // side labels: "standard+if", "before-if" (SideLabel)
  std::vector<std::string> pairs;     // "vp8-h264", "h264-vp8"; empty: both
  std::vector<std::string> events;    // empty: all
  double before = 3;                  // seconds of steady input before the event
  double after = 8;                   // seconds measured from the event on
  int keyInterval = 300;              // the sender's key-frame distance, in frames
  std::string beforeDir;              // the service folder of the profile labelled "before"
};

// Runs the rows and prints the table; non-zero on a setup failure.
int PartRobustness(const RobustnessOptions& o);

}  // namespace vf::mediabench
