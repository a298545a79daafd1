// The address sanitizer's settings for every fuzz target (ASAN_OPTIONS in
// the environment is applied over them). Freed blocks wait in a quarantine
// of 16 MiB instead of the default 256 MiB before their memory is handed
// out again: a target makes and frees its objects anew at every input, and
// with the large quarantine nearly every block of an input came from memory
// not touched for hundreds of inputs (a page fault and a cache miss for each
// of its pages, the sanitizer returning the pages to the system meanwhile),
// which cost more than the input's own work. A use after release within
// one input, and across the last inputs, is still caught.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
