// Configure check: the OpenH264 that links (libwebrtc's archive) reports the version of the
// headers it is compiled against. Prints both; exits 1 when they differ.
#include <cstdio>

#include "third_party/openh264/src/codec/api/svc/codec_api.h"
#include "third_party/openh264/src/codec/api/svc/codec_ver.h"

int main() {
  const OpenH264Version linked = WelsGetCodecVersion();
  std::printf("headers %d.%d.%d, library %u.%u.%u", OPENH264_MAJOR, OPENH264_MINOR, OPENH264_REVISION, linked.uMajor,
              linked.uMinor, linked.uRevision);
  const bool same = linked.uMajor == OPENH264_MAJOR && linked.uMinor == OPENH264_MINOR &&
                    linked.uRevision == OPENH264_REVISION;
  return same ? 0 : 1;
}
