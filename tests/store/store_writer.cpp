// A writer for the kill -9 test: opens the state folder DIR and writes the
// file "data" again and again, each time a whole new generation that the
// test can check (store_content.h), with a dot on standard output after
// each, until it is killed.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "lptbusd/store.h"
#include "store_content.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: store_writer DIR\n");
        return 2;
    }
    std::string error, old;
    auto store = lptbus::Store::open(lptbus::StateLocation{argv[1], false, {}}, &error);
    if (!store) {
        fprintf(stderr, "store_writer: %s\n", error.c_str());
        return 1;
    }
    // Go on from the generation there.
    unsigned long generation = 0;
    if (store->read_file("data", store_content::max_bytes, old, &error) == lptbus::Store::Read::ok &&
        !store_content::check(old, generation)) {
        fprintf(stderr, "store_writer: data is torn\n");
        return 1;
    }
    for (;;) {
        if (!store->write_file("data", store_content::make(++generation), &error)) {
            fprintf(stderr, "store_writer: %s\n", error.c_str());
            return 1;
        }
        // A dot for each write done, so that the test knows it writes.
        if (write(1, ".", 1) != 1) return 1;
    }
}
