#pragma once

// The image-freeze stage of the realtime texts: a GStreamer element of the
// worker, "vfrepeatlast framerate=25/1".
//
// It passes each picture on the moment it comes, and holds on to it. When no
// new picture came for one and a half frame intervals of its `framerate` (the
// input paused, or its sender went away), it sends the last picture again, then
// once every frame interval, until a picture comes: the receiver keeps seeing
// the frozen picture at the requested rate, and the first picture after the
// pause goes out at once. Unlike imagefreeze, whose live output runs on its own
// clock-timed schedule and so holds every new picture until its next slot, it
// adds no delay while pictures flow.
//
// Every picture it sends is stamped with the pipeline's running time when it
// left (never earlier than the one before), its duration one frame interval,
// and its caps announce `framerate`: decoders of RTP input announce none.
// A caps change forgets the held picture (one of the old size must not go out
// under the new caps) until the next one comes.
//
// Threads: the upstream streaming thread passes pictures on; the element's
// own task (a thread per element, started with the first picture, stopped
// when the pipeline leaves PAUSED) sends the repeats. Sending is serialized
// between the two, so a repeat never overtakes a newer picture.

#include <string_view>

namespace vf::gstreamer {

// The element's name in a pipeline text.
inline constexpr std::string_view kRepeatLastElement = "vfrepeatlast";

// Registers the element with GStreamer (after gst_init; once per process,
// later calls do nothing). False when GStreamer refused it.
bool RegisterRepeatLast();

}  // namespace vf::gstreamer
