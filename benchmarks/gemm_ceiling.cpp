// The arithmetic ceiling the benchmark compares against: the best time of a
// square float32 matrix product through Eigen, built with the same kind of flags
// as tarvok (-O3 -march=native -fopenmp). Prints one JSON line.
//   gemm_ceiling [size=512] [repeats=30]
#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 512;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 30;
    using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Matrix a = Matrix::Random(n, n);
    Matrix b = Matrix::Random(n, n);
    Matrix c(n, n);
    for (int i = 0; i < 3; ++i) c.noalias() = a * b;
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        c.noalias() = a * b;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    // Printing an element keeps the products from being optimised away.
    std::printf("{\"gflops\": %.4f, \"seconds\": %.9f, \"eigen_threads\": %d, \"check\": %g}\n",
                2.0 * n * n * n / best / 1e9, best, Eigen::nbThreads(), double(c(0, 0)));
    return 0;
}
