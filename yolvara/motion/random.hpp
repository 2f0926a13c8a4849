#pragma once
// The motion engine's one random source: one generator per thread, seeded from
// the system's entropy when a thread first draws, never seeded by the program.
// Safe for concurrent use; runs are not reproducible.

namespace yolvara::motion {

// A normal draw; a standard deviation of 0 (or less) gives exactly `mean`.
double random_normal(double mean, double stddev);

// A uniform draw between lo and hi (lo when they are equal).
double random_uniform(double lo, double hi);

// A uniform draw in [0, 1); "a chance of p" means random_uniform01() < p.
double random_uniform01();

}  // namespace yolvara::motion
