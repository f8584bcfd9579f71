/* A Windows console game stand-in for the Wine start: writes "played under wine" to
   played.txt in its working folder (the game's own folder when the launcher started it). */
#include <stdio.h>

int main(void) {
  FILE* out = fopen("played.txt", "ab");
  if (!out) return 1;
  fputs("played under wine\n", out);
  return fclose(out) == 0 ? 0 : 1;
}
