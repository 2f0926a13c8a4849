#pragma once
// A mean-reverting (Ornstein-Uhlenbeck) noise value around zero: the speed
// wobble and the GPS drift. An OU belongs to one mover and is touched only
// under that mover's lock.

namespace yolvara::motion {

struct OU {
    double sigma = 0.0;  // spread, in the unit of the quantity; <= 0 is silent
    double tau = 1.0;    // time constant, s; positive when sigma is
    double x = 0.0;      // current value

    OU() = default;
    // Starts at a normal draw with standard deviation sigma * 0.5 (exactly 0
    // for a silent process).
    OU(double sigma_, double tau_);

    // Advances by dt seconds and returns the new x; a silent process returns
    // 0.0 and keeps x.
    double step(double dt);
};

}  // namespace yolvara::motion
