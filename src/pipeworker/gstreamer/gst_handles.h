#pragma once

#include <gst/gst.h>

#include <memory>
#include <utility>

namespace vf::gstreamer {

// Owning handles for the GStreamer and GLib objects of the runner: each one
// releases what it holds in its destructor and cannot be copied, so every
// return path, the error paths included, gives back exactly what was taken.
// A handle is used from one thread at a time, like the object it holds.

struct GstObjectUnref {
  void operator()(gpointer obj) const noexcept { gst_object_unref(obj); }
};
struct GstMessageUnref {
  void operator()(GstMessage* msg) const noexcept { gst_message_unref(msg); }
};
struct GstCapsUnref {
  void operator()(GstCaps* caps) const noexcept { gst_caps_unref(caps); }
};
struct GstEventUnref {
  void operator()(GstEvent* event) const noexcept { gst_event_unref(event); }
};
struct GstStructureFree {
  void operator()(GstStructure* s) const noexcept { gst_structure_free(s); }
};
struct GErrorFree {
  void operator()(GError* err) const noexcept { g_error_free(err); }
};
struct GFree {
  void operator()(gpointer mem) const noexcept { g_free(mem); }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const noexcept { g_main_loop_unref(loop); }
};
struct GSourceDestroy {
  void operator()(GSource* source) const noexcept {
    g_source_destroy(source);  // nothing to do for a source that removed itself
    g_source_unref(source);
  }
};

// One reference to a GstObject (a pipeline, element, pad or bus), held by this.
template <class T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;
// One reference to an element or a pipeline, held by this.
using ElementPtr = GstPtr<GstElement>;
// One reference to a pad, held by this.
using PadPtr = GstPtr<GstPad>;
// One reference to a bus, held by this.
using BusPtr = GstPtr<GstBus>;
// One reference to a message, held by this.
using MessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;
// One reference to caps, held by this.
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;
// An event not yet handed to a pad or element, held by this.
using EventPtr = std::unique_ptr<GstEvent, GstEventUnref>;
// A structure not yet handed to an event or message, held by this.
using StructurePtr = std::unique_ptr<GstStructure, GstStructureFree>;
// An error that a GLib or GStreamer call handed over, held by this.
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
// A string that GLib allocated for the caller, held by this.
using GCharPtr = std::unique_ptr<gchar, GFree>;
// One reference to a main loop, held by this.
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
// One reference to a source, held by this; releasing it also detaches the
// source from its context, so its callback never runs afterwards.
using SourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

// Takes a newly made object whose reference may be floating (what
// gst_parse_launch and the element and pipeline constructors return): sinks
// it, so the handle holds an ordinary reference. Null stays null.
template <class T>
GstPtr<T> RefSink(T* obj) {
  if (obj == nullptr) return nullptr;
  return GstPtr<T>(static_cast<T*>(gst_object_ref_sink(obj)));
}

// A watch on a bus, dispatched by the creating thread's thread-default main
// context (the global default one unless a thread pushed its own); removed
// by the destructor, so the callback never outlives its data.
class BusWatch {
 public:
  BusWatch(BusPtr bus, GstBusFunc func, gpointer data)
      : bus_(std::move(bus)), id_(gst_bus_add_watch(bus_.get(), func, data)) {}
  ~BusWatch() {
    if (id_ != 0) gst_bus_remove_watch(bus_.get());
  }
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

 private:
  BusPtr bus_;  // the watched bus, held by this
  guint id_;    // the watch added by this; 0 when the bus refused it
};

// A probe on a pad; removed by the destructor, so the callback never outlives
// its data.
class PadProbe {
 public:
  PadProbe(PadPtr pad, GstPadProbeType mask, GstPadProbeCallback callback, gpointer data)
      : pad_(std::move(pad)), id_(gst_pad_add_probe(pad_.get(), mask, callback, data, nullptr)) {}
  ~PadProbe() {
    if (id_ != 0) gst_pad_remove_probe(pad_.get(), id_);
  }
  PadProbe(const PadProbe&) = delete;
  PadProbe& operator=(const PadProbe&) = delete;

 private:
  PadPtr pad_;  // the probed pad, held by this
  gulong id_;   // the probe added by this; 0 when the pad refused it
};

}  // namespace vf::gstreamer
