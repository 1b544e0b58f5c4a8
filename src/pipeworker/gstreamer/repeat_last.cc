#include "pipeworker/gstreamer/repeat_last.h"

#include <gst/gst.h>

#include <string>

namespace vf::gstreamer {
namespace {

constexpr int kDefaultFpsN = 25;
constexpr int kDefaultFpsD = 1;
// Time without a new picture before the first repeat, in half frame
// intervals: half an interval more than the frame rate's own, so that a
// picture a little late (jitter, a slow decode) goes on without a repeat
// squeezed in just before it, while a pause shows in the output as a gap of
// at most one and a half intervals.
constexpr GstClockTime kHalfIntervalsBeforeRepeat = 3;

enum { kPropFramerate = 1 };

// Instance state. `lock` guards the fields below it; `pushLock` is held for
// every push and serialized event on the source pad (taken before `lock`).
struct RepeatLast {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;

  GMutex pushLock;
  GMutex lock;
  GCond cond;  // wakes the task while it has nothing to wait for
  int fpsN;
  int fpsD;
  GstBuffer* last;        // the picture sent last, held for repeats
  GstClockTime lastSent;  // clock time of the last send, GST_CLOCK_TIME_NONE before any
  GstClockID wait;        // the task's clock wait for the next repeat, while it waits
  guint64 sends;          // pictures and repeats sent
  bool lastWasRepeat;     // the last send was a repeat: the next is one interval away
  GstClockTime lastPts;   // stamp of the last send, GST_CLOCK_TIME_NONE before any
  bool flushing;          // no sends: flushing, stopping, or not started
  bool eos;               // end of stream passed: no more repeats
};

struct RepeatLastClass {
  GstElementClass parentClass;
};

GType repeatLastGetType();
#define VF_REPEAT_LAST(obj) (reinterpret_cast<RepeatLast*>(obj))

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

GstElementClass* parentClass = nullptr;

GstClockTime frameInterval(const RepeatLast* self) {
  return gst_util_uint64_scale_int(GST_SECOND, self->fpsD, self->fpsN);
}

// Stamps a picture about to leave: the running time now, after the last one;
// returns the clock time now (GST_CLOCK_TIME_NONE without a clock). Called
// with `lock` held.
GstClockTime stamp(RepeatLast* self, GstBuffer* buffer) {
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  GstClockTime now = GST_CLOCK_TIME_NONE;
  if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
    now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
    gst_object_unref(clock);
    if (now >= base) pts = now - base;
  }
  if (GST_CLOCK_TIME_IS_VALID(self->lastPts) &&
      (!GST_CLOCK_TIME_IS_VALID(pts) || pts <= self->lastPts)) {
    pts = self->lastPts + 1;
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = frameInterval(self);
  self->lastPts = pts;
  return now;
}

// Wakes the task from whichever wait it is in. Called with `lock` held.
void wakeTask(RepeatLast* self) {
  if (self->wait != nullptr) gst_clock_id_unschedule(self->wait);
  g_cond_broadcast(&self->cond);
}

// Stamps `buffer` and records its send (held for repeats): the task times
// the next repeat from it. Called with `lock` held.
void noteSent(RepeatLast* self, GstBuffer* buffer, bool repeat) {
  self->lastSent = stamp(self, buffer);
  gst_buffer_replace(&self->last, buffer);
  self->lastWasRepeat = repeat;
  ++self->sends;
  wakeTask(self);
}

void repeatLoop(gpointer data);

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  RepeatLast* self = VF_REPEAT_LAST(parent);
  g_mutex_lock(&self->pushLock);
  g_mutex_lock(&self->lock);
  if (self->flushing) {
    g_mutex_unlock(&self->lock);
    g_mutex_unlock(&self->pushLock);
    gst_buffer_unref(buffer);
    return GST_FLOW_FLUSHING;
  }
  buffer = gst_buffer_make_writable(buffer);
  noteSent(self, buffer, false);
  g_mutex_unlock(&self->lock);
  // Starts the repeat task with the first picture, and again after it paused.
  gst_pad_start_task(self->srcpad, repeatLoop, self->srcpad, nullptr);
  const GstFlowReturn ret = gst_pad_push(self->srcpad, buffer);
  g_mutex_unlock(&self->pushLock);
  return ret;
}

// The task: waits on the pipeline clock until a repeat is due and sends it,
// unless a picture came meanwhile. Runs on the element's own thread.
void repeatLoop(gpointer data) {
  GstPad* pad = GST_PAD(data);
  RepeatLast* self = VF_REPEAT_LAST(GST_PAD_PARENT(pad));
  g_mutex_lock(&self->lock);
  // Nothing to repeat (yet), or no clock to time it by (not playing).
  GstClock* clock = nullptr;
  while (!self->flushing &&
         (self->last == nullptr || self->eos || !GST_CLOCK_TIME_IS_VALID(self->lastSent) ||
          (clock = gst_element_get_clock(GST_ELEMENT(self))) == nullptr)) {
    g_cond_wait(&self->cond, &self->lock);
  }
  if (self->flushing) {
    g_mutex_unlock(&self->lock);
    if (clock != nullptr) gst_object_unref(clock);
    gst_pad_pause_task(pad);
    return;
  }
  const guint64 seen = self->sends;
  const GstClockTime due =
      self->lastSent + (self->lastWasRepeat ? frameInterval(self)
                                            : frameInterval(self) * kHalfIntervalsBeforeRepeat / 2);
  GstClockID wait = gst_clock_new_single_shot_id(clock, due);
  gst_object_unref(clock);
  self->wait = gst_clock_id_ref(wait);
  g_mutex_unlock(&self->lock);
  const GstClockReturn waited = gst_clock_id_wait(wait, nullptr);

  // Due, unless woken early (a picture came, the caps changed, a flush) or
  // a picture came as the wait ended.
  g_mutex_lock(&self->pushLock);
  g_mutex_lock(&self->lock);
  gst_clock_id_unref(self->wait);
  self->wait = nullptr;
  gst_clock_id_unref(wait);
  if (waited == GST_CLOCK_UNSCHEDULED || self->flushing || self->eos || self->last == nullptr ||
      self->sends != seen) {
    g_mutex_unlock(&self->lock);
    g_mutex_unlock(&self->pushLock);
    return;
  }
  // A new buffer sharing the held picture's memory.
  GstBuffer* repeat = gst_buffer_copy(self->last);
  GST_BUFFER_FLAG_UNSET(repeat, GST_BUFFER_FLAG_DISCONT);
  noteSent(self, repeat, true);
  g_mutex_unlock(&self->lock);
  const GstFlowReturn ret = gst_pad_push(self->srcpad, repeat);
  g_mutex_unlock(&self->pushLock);
  if (ret != GST_FLOW_OK) {
    // Downstream refused (flushing, ended, not linked, failed: a failure
    // posts its own error). The next picture starts the task again.
    gst_pad_pause_task(pad);
  }
}

// Caps with the element's frame rate in place of the input's.
GstCaps* withFramerate(RepeatLast* self, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  g_mutex_lock(&self->lock);
  gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, self->fpsN, self->fpsD, nullptr);
  g_mutex_unlock(&self->lock);
  return caps;
}

// Pushes a serialized event in order with the pictures.
gboolean pushSerialized(RepeatLast* self, GstEvent* event) {
  g_mutex_lock(&self->pushLock);
  const gboolean ok = gst_pad_push_event(self->srcpad, event);
  g_mutex_unlock(&self->pushLock);
  return ok;
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  RepeatLast* self = VF_REPEAT_LAST(parent);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      GstCaps* out = withFramerate(self, gst_caps_copy(caps));
      gst_event_unref(event);
      g_mutex_lock(&self->pushLock);
      g_mutex_lock(&self->lock);
      gst_buffer_replace(&self->last, nullptr);
      wakeTask(self);
      g_mutex_unlock(&self->lock);
      const gboolean ok = gst_pad_set_caps(self->srcpad, out);
      g_mutex_unlock(&self->pushLock);
      gst_caps_unref(out);
      return ok;
    }
    case GST_EVENT_SEGMENT: {
      // The pictures leave stamped with the running time: a segment of it.
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      GstEvent* out = gst_event_new_segment(&segment);
      gst_event_set_seqnum(out, gst_event_get_seqnum(event));
      gst_event_unref(event);
      return pushSerialized(self, out);
    }
    case GST_EVENT_EOS:
      g_mutex_lock(&self->lock);
      self->eos = true;
      wakeTask(self);
      g_mutex_unlock(&self->lock);
      return pushSerialized(self, event);
    case GST_EVENT_FLUSH_START: {
      g_mutex_lock(&self->lock);
      self->flushing = true;
      wakeTask(self);
      g_mutex_unlock(&self->lock);
      const gboolean ok = gst_pad_push_event(self->srcpad, event);
      gst_pad_pause_task(self->srcpad);
      return ok;
    }
    case GST_EVENT_FLUSH_STOP:
      g_mutex_lock(&self->lock);
      gst_buffer_replace(&self->last, nullptr);
      self->flushing = false;
      self->eos = false;
      g_mutex_unlock(&self->lock);
      return pushSerialized(self, event);
    default:
      if (GST_EVENT_IS_SERIALIZED(event)) return pushSerialized(self, event);
      return gst_pad_event_default(pad, parent, event);
  }
}

// Upstream may send any frame rate: the element states its own.
gboolean sinkQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  RepeatLast* self = VF_REPEAT_LAST(parent);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return gst_pad_query_default(pad, parent, query);
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  GstCaps* peer = gst_pad_peer_query_caps(self->srcpad, nullptr);
  if (peer == nullptr) peer = gst_pad_get_pad_template_caps(pad);
  peer = gst_caps_make_writable(peer);
  for (guint i = 0; i < gst_caps_get_size(peer); ++i) {
    gst_structure_remove_field(gst_caps_get_structure(peer, i), "framerate");
  }
  GstCaps* result = peer;
  if (filter != nullptr) {
    result = gst_caps_intersect_full(filter, peer, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(peer);
  }
  gst_query_set_caps_result(query, result);
  gst_caps_unref(result);
  return TRUE;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  RepeatLast* self = VF_REPEAT_LAST(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    g_mutex_lock(&self->lock);
    self->flushing = false;
    self->eos = false;
    self->lastPts = GST_CLOCK_TIME_NONE;
    self->lastSent = GST_CLOCK_TIME_NONE;
    g_mutex_unlock(&self->lock);
  } else if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    g_mutex_lock(&self->lock);
    self->flushing = true;
    wakeTask(self);
    g_mutex_unlock(&self->lock);
    gst_pad_stop_task(self->srcpad);
  }
  const GstStateChangeReturn ret = parentClass->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    g_mutex_lock(&self->lock);
    gst_buffer_replace(&self->last, nullptr);
    g_mutex_unlock(&self->lock);
  }
  return ret;
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  RepeatLast* self = VF_REPEAT_LAST(object);
  if (id != kPropFramerate) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  g_mutex_lock(&self->lock);
  self->fpsN = gst_value_get_fraction_numerator(value);
  self->fpsD = gst_value_get_fraction_denominator(value);
  g_mutex_unlock(&self->lock);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  RepeatLast* self = VF_REPEAT_LAST(object);
  if (id != kPropFramerate) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  g_mutex_lock(&self->lock);
  gst_value_set_fraction(value, self->fpsN, self->fpsD);
  g_mutex_unlock(&self->lock);
}

void finalize(GObject* object) {
  RepeatLast* self = VF_REPEAT_LAST(object);
  gst_buffer_replace(&self->last, nullptr);
  g_cond_clear(&self->cond);
  g_mutex_clear(&self->lock);
  g_mutex_clear(&self->pushLock);
  G_OBJECT_CLASS(parentClass)->finalize(object);
}

void classInit(gpointer klass, gpointer) {
  parentClass = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->finalize = finalize;
  // At least 1 frame a second: a repeat is due two intervals after a picture.
  g_object_class_install_property(
      objectClass, kPropFramerate,
      gst_param_spec_fraction("framerate", "Frame rate",
                              "Rate of the repeats while no new picture comes", 1, 1, 1000, 1,
                              kDefaultFpsN, kDefaultFpsD,
                              static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                       GST_PARAM_MUTABLE_READY)));
  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  elementClass->change_state = changeState;
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(
      elementClass, "Repeat last picture", "Filter/Video",
      "Passes pictures on at once and repeats the last one while none comes", "vidforge");
}

void instanceInit(GTypeInstance* instance, gpointer) {
  RepeatLast* self = VF_REPEAT_LAST(instance);
  g_mutex_init(&self->pushLock);
  g_mutex_init(&self->lock);
  g_cond_init(&self->cond);
  self->fpsN = kDefaultFpsN;
  self->fpsD = kDefaultFpsD;
  self->last = nullptr;
  self->lastSent = GST_CLOCK_TIME_NONE;
  self->wait = nullptr;
  self->sends = 0;
  self->lastWasRepeat = false;
  self->lastPts = GST_CLOCK_TIME_NONE;
  self->flushing = true;
  self->eos = false;

  self->sinkpad = gst_pad_new_from_static_template(&sinkTemplate, "sink");
  gst_pad_set_chain_function(self->sinkpad, chain);
  gst_pad_set_event_function(self->sinkpad, sinkEvent);
  gst_pad_set_query_function(self->sinkpad, sinkQuery);
  GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template(&srcTemplate, "src");
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

GType repeatLastGetType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(RepeatLastClass);
    info.class_init = classInit;
    info.instance_size = sizeof(RepeatLast);
    info.instance_init = instanceInit;
    return g_type_register_static(GST_TYPE_ELEMENT, "VfRepeatLast", &info, GTypeFlags{});
  }();
  return type;
}

}  // namespace

bool RegisterRepeatLast() {
  static const bool registered = gst_element_register(
      nullptr, std::string(kRepeatLastElement).c_str(), GST_RANK_NONE, repeatLastGetType());
  return registered;
}

}  // namespace vf::gstreamer
