"""Time one J2000 -> AZEL direction conversion from Python against astropy
doing the same conversion (AltAz without refraction) for one direction.

    python bench/measures_azel.py

Prints microseconds per call for each and their ratio (best of a few runs).
astropy is a development requirement only; without it just quorvel's time is
printed.
"""
import time

import quorvel.measures as qm

CALLS = 2000
REFERENCE_CALLS = 50
REPEAT = 3
LON_DEG, LAT_DEG, HEIGHT_M = -107.6184, 34.0784, 2124.0
MJD = 59000.3


def best_per_call(fn, calls):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best * 1e6


def quorvel_case():
    m = qm.measures()
    m.do_frame(m.position("WGS84", {"value": LON_DEG, "unit": "deg"}, {"value": LAT_DEG, "unit": "deg"},
                          {"value": HEIGHT_M, "unit": "m"}))
    m.do_frame(m.epoch("UTC", {"value": MJD, "unit": "d"}))
    direction = m.direction("J2000", 1.0, 0.5)
    return lambda: m.measure(direction, "AZEL")


def astropy_case():
    try:
        from astropy.utils import iers

        iers.conf.auto_download = False
        import astropy.units as u
        from astropy.coordinates import AltAz, EarthLocation, SkyCoord
        from astropy.time import Time
    except ImportError:
        return None
    location = EarthLocation.from_geodetic(LON_DEG * u.deg, LAT_DEG * u.deg, HEIGHT_M * u.m)
    when = Time(MJD, format="mjd", scale="utc")

    def convert():
        frame = AltAz(obstime=when, location=location, pressure=0 * u.hPa)
        return SkyCoord(1.0 * u.rad, 0.5 * u.rad, frame="icrs").transform_to(frame)

    convert()  # first call loads the Earth-orientation and leap-second tables
    return convert


def main():
    ours = best_per_call(quorvel_case(), CALLS)
    print(f"quorvel J2000 -> AZEL: {ours:.1f} us per call")
    reference = astropy_case()
    if reference is None:
        print("astropy not installed: no comparison")
        return
    theirs = best_per_call(reference, REFERENCE_CALLS)
    print(f"astropy J2000 -> AltAz: {theirs:.1f} us per call")
    print(f"ratio astropy / quorvel: {theirs / ours:.1f}x (target >= 20x)")


if __name__ == "__main__":
    main()
