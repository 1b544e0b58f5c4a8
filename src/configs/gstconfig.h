#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "configs/media_profile.h"
#include "vidforge/vidforge.pb.h"

namespace vf::configs {

// The output codecs and input codecs are the values of the control API's
// `vidforge::Codecs` enumeration. They are taken here as plain signed 32-bit
// integers so that any value a caller can put on the wire (also one outside
// the enumeration) reaches the builder unchanged; an unscoped
// `vidforge::Codecs` converts to it implicitly.

// BuildGstCommand turns the parameters of one video output into the text
// description of the pipeline that the worker runs: an input half (receive
// RTP on inPort, depayload, decode, convert, scale and rate-convert to the
// requested raw format, with an optional image-freeze stage) followed by the
// encoder tail of the output codec (encode, payload as RTP, send to
// outIP:outPort).
//
// Pure function, never fails. An unknown input codec leaves the encoding name,
// depayloader and decoder empty; an unknown output codec appends no tail. The
// worker's parser rejects such texts. The 32-bit request fields arrive widened
// with their sign, so they are written as signed decimals (an SSRC above
// 2147483647 carried in an int32 is written negative, which the caps parser
// wraps back to the same unsigned value).
//
// For H263, VP8, H263P and VP9 outputs the bitrate is written in bit/s: the
// kbit/s value times 1000 as a wrapping signed 32-bit product. For the other
// outputs it is written in kbit/s as given.
//
// H.263+ (H263P) is carried so that it really links: its input decodes with
// avdec_h263 (avdec_h263p refuses the caps rtph263pdepay announces), and its
// output RTP caps name annex F ("f=(string)1"), without which rtph263ppay
// accepts plain H.263 only and refuses avenc_h263p's stream. The H263 output
// links only at the H.263 picture formats (128x96, 176x144, 352x288, 704x576,
// 1408x1152).
//
// outIP is written unchanged: callers admit it with IsValidHostAddress first.
//
// `profile` picks the set of texts. kStandard gives the texts above, unchanged
// since before profiles existed. kRealtime keeps the same elements, element
// names and bitrate units (so key-frame requests, bitrate changes and the
// worker's probes act alike) and tunes them for the least added delay and a
// bitrate held close to the request; see gstconfig.cc for each choice.
std::string BuildGstCommand(const vidforge::Quality& quality, int32_t inCodec, int32_t outCodec,
                            int64_t inPort, int64_t outPort, int64_t outPayload, int64_t outSSRC,
                            int64_t clockRate, bool useImagefreeze, std::string_view outIP,
                            MediaProfile profile = MediaProfile::kStandard);

// IsValidHostAddress admits the text forms that can stand in the pipeline
// description as a UDP sink host: a literal IPv4 or IPv6 address, or a DNS
// host name (labels of letters, digits and "-", 1 to 63 characters each, not
// starting or ending with "-", separated by single dots, an optional final
// dot, at most 253 characters). Everything else, including the empty text,
// blanks, "!", quotes, "=" and braces, is refused.
bool IsValidHostAddress(std::string_view host);

}  // namespace vf::configs
