"""The cost of making and showing a Config, beside building a plain dict of
the same 45 entries in the same run. Prints figures; never passes or fails."""

import timeit

import vostrel


def best_us(fn, number):
    """The best of five runs, in microseconds per call."""
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


def main():
    Config = vostrel.Config
    cfg = Config.local()
    fields = cfg.__dir__()[:45]
    values = {f: getattr(cfg, f) for f in fields}
    # A dict display of the same entries, so each call builds it afresh
    # (its lists and dicts included), as Config.local() does.
    plain = eval("lambda: {" + ", ".join(f"{f!r}: {values[f]!r}" for f in fields) + "}")
    assert plain() == values

    n = 20000
    base = best_us(plain, n)
    rows = [
        ("plain dict of the 45 entries", base),
        ("Config.local()", best_us(Config.local, n)),
        ("Config.local(probe_interval=0.5, meta={...})",
         best_us(lambda: Config.local(probe_interval=0.5, meta={"role": "web"}), n)),
        ("cfg.replace(probe_interval=0.5)", best_us(lambda: cfg.replace(probe_interval=0.5), n)),
        ("repr(cfg) of a local config", best_us(lambda: repr(cfg), n // 4)),
        ("reading all 45 fields", best_us(lambda: [getattr(cfg, f) for f in fields], n // 4)),
    ]
    # Many metadata pairs: the repeated-key check must stay linear.
    for pairs in (1000, 8000):
        meta = {f"{i:x}": "" for i in range(pairs)}
        rows.append((f"Config.local(meta=<{pairs} pairs>)",
                     best_us(lambda: Config.local(udp_max_payload=65507, max_meta_bytes=65000, meta=meta), 20)))

    print("py_config: Config creation and text form (best of 5, per call)")
    for label, us in rows:
        print(f"  {label:48s} {us:10.2f} us  {us / base:8.1f}x plain dict")


if __name__ == "__main__":
    main()
