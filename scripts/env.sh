# Sourced by the project's scripts: a writable GStreamer plug-in registry, so
# that worker starts do not rescan every plug-in.
export GST_REGISTRY="${GST_REGISTRY:-${XDG_CACHE_HOME:-$HOME/.cache}/vidforge/gst-registry.bin}"
mkdir -p "$(dirname "$GST_REGISTRY")"
if [ ! -s "$GST_REGISTRY" ] && command -v gst-inspect-1.0 >/dev/null; then
  gst-inspect-1.0 >/dev/null 2>&1 || true
fi
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
