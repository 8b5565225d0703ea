// bench/load_time.cpp: time from dlopen of libtessera until its first call returns (self-tests
// included). The program does not link the library, so every dlopen loads and starts it afresh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <vector>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : TESSERA_LIBRARY_PATH;
    std::vector<double> ms;
    for (int i = 0; i < 25; ++i) {
        auto start = std::chrono::steady_clock::now();
        void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "load_time: %s\n", dlerror());
            return 1;
        }
        auto available = reinterpret_cast<int (*)(int)>(dlsym(lib, "cryptAlgoAvailable"));
        int status = available(0);
        auto stop = std::chrono::steady_clock::now();
        dlclose(lib);
        if (status != 0) return 1;
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf("load time: first %.3f ms, median %.3f ms, max %.3f ms over %zu loads\n", first,
                ms[ms.size() / 2], ms.back(), ms.size());
    return 0;
}
