#pragma once

namespace vf::configs {

// The set of pipeline texts an instance builds for its outputs
// (MEDIA_PROFILE). kStandard is the zero value: the texts every deployment
// ran before profiles existed. kRealtime trades some encoder efficiency for
// the lowest added delay and a bitrate held close to the request, for
// two-way conversation.
enum class MediaProfile {
  kStandard = 0,
  kRealtime = 1,
};

}  // namespace vf::configs
