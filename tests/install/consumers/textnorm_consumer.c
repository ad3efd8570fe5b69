/* A program outside the tree: it sees the text normalization library only through
 * pkg-config (textnorm/nemo.h and libtextnorm.so). Prints what it gets; fails on a version
 * other than the one pkg-config reports or on a missing result. */
#include <stdio.h>
#include <string.h>

#include <textnorm/nemo.h>

static int show(const char* label, char* text) {
    printf("%s: %s\n", label, text ? text : "(null)");
    nemo_free_string(text);
    return text != NULL;
}

int main(void) {
    int ok = strcmp(nemo_version(), TEXTNORM_EXPECTED_VERSION) == 0;
    printf("version: %s\n", nemo_version());
    ok &= show("written", nemo_normalize_sentence("on march third pay twenty dollars"));
    ok &= show("spoken", nemo_tn_fst("I paid $1.50.", "en"));
    return ok ? 0 : 1;
}
