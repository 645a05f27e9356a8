/* An OpenH264 of another version: only its version call. */
typedef struct {
  unsigned int uMajor, uMinor, uRevision, uReserved;
} OpenH264Version;

OpenH264Version WelsGetCodecVersion(void) {
  OpenH264Version v = {0, 0, 1, 0};
  return v;
}
