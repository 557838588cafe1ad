/* libbson as the oracle of the decimal128 vectors: reads "T <text>" lines
   (text to value and back) and "B <low hex> <high hex>" lines (value to text)
   on stdin and prints one answer line for each. */
#include <bson/bson.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

int main(void) {
  char* line = NULL;
  size_t capacity = 0;
  ssize_t got;
  while ((got = getline(&line, &capacity, stdin)) > 0) {
    size_t n = (size_t)got;
    if (n && line[n - 1] == '\n') line[--n] = 0;
    char text[BSON_DECIMAL128_STRING];
    bson_decimal128_t dec;
    if (line[0] == 'T') {
      bool ok = bson_decimal128_from_string(line + 2, &dec);
      bson_decimal128_to_string(&dec, text);
      printf("%s %016" PRIx64 " %016" PRIx64 " %s\n", ok ? "ok" : "fail", dec.low, dec.high, text);
    } else if (line[0] == 'B') {
      if (sscanf(line + 2, "%" SCNx64 " %" SCNx64, &dec.low, &dec.high) != 2) return 2;
      bson_decimal128_to_string(&dec, text);
      printf("%s\n", text);
    } else {
      return 2;
    }
  }
  free(line);
  return 0;
}
