#!/usr/bin/env python3
"""Operand pairs and expected results for the decimal library, computed
with Python's decimal module (32 digits, half-up rounding).

Prints one case per line: op TAB a TAB b TAB expected. The operations are
add sub mul div idiv rem pow cmp; `cmp` expects -1, 0 or 1.

Python's module is the independent reference for the digits and the
rounding. Where the macro language's numbers are defined differently the
expectation is adjusted here, explicitly:
  * text: zero is "0"; the exponential form is used when more than 32 digits
    stand before the point or more than 64 after it, with the exponent of the
    first digit ("1.5E+40"); otherwise plain digits;
  * reading: digits beyond the 32nd are dropped, not rounded;
  * adding zero keeps the other operand, taking the zero's scale only when
    the digits still fit in 32 (1E33 + 0 stays 1E33);
  * integer division of a quotient with more than 32 integer digits gives
    those digits rounded to 32, where Python refuses;
  * the remainder carries the sign of the quotient, not of the dividend, and
    a fractional remainder loses its trailing zeros;
  * power multiplies by repeated squaring with rounding at every step, so
    only powers whose exact value fits in 32 digits are compared.
Deterministic: a fixed seed, no input.
"""
import random
import sys
from decimal import Decimal, Context, ROUND_HALF_UP

CTX = Context(prec=32, rounding=ROUND_HALF_UP, Emax=10**9, Emin=-10**9)
WIDE = Context(prec=500, rounding=ROUND_HALF_UP, Emax=10**9, Emin=-10**9)


def ours_text(d):
    """The macro language's text of a Decimal of at most 32 digits."""
    sign, digits, exp = d.as_tuple()
    ds = "".join(map(str, digits)).lstrip("0")
    if not ds:
        return "0"
    # as_tuple may carry leading zeros only for zero; ds is exact otherwise.
    n = len(ds)
    out = "-" if sign else ""
    if exp + n > 32 or exp < -64:
        lead = exp + n - 1
        out += ds[0] + ("." + ds[1:] if n > 1 else "")
        out += "E" + ("-" if lead < 0 else "+") + str(abs(lead))
    elif exp >= 0:
        out += ds + "0" * exp
    else:
        whole = n + exp
        if whole > 0:
            out += ds[:whole] + "." + ds[whole:]
        else:
            out += "0." + "0" * (-whole) + ds
    return out


def ours_read(coef, exp, neg):
    """The value of the text `coef` E `exp` as the macro language reads it."""
    c = coef.lstrip("0")
    dropped = max(0, len(c) - 32)
    c = c[:32] or "0"
    return Decimal((1 if neg else 0, tuple(int(x) for x in c), exp + dropped))


def operand(rng, small=False):
    """Returns (text, value as read)."""
    neg = rng.random() < 0.4
    r = rng.random()
    if small:
        nd = rng.randint(1, 4)
    elif r < 0.05:
        nd = rng.randint(33, 40)
    else:
        nd = rng.choice([1, 2, 3, 5, 8, 12, 16, 20, 25, 30, 31, 32])
    coef = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(nd - 1))
    if rng.random() < 0.15:
        coef = coef[:-1] + "0" * rng.randint(1, 3)  # trailing zeros matter
    r = rng.random()
    if small:
        exp = rng.randint(-3, 1)
    elif r < 0.5:
        exp = rng.randint(-6, 4)
    elif r < 0.85:
        exp = rng.randint(-40, 40)
    else:
        exp = rng.randint(-120, 120)
    if rng.random() < 0.03:
        coef = "0" * rng.randint(1, 3)  # zero, with a scale
    value = ours_read(coef, exp, neg)
    sign = "-" if neg else ""
    if rng.random() < 0.5 or len(coef.lstrip("0")) > 32 or exp > 0:
        text = sign + coef + "E" + str(exp)
    else:
        # Plain form with a point, exactly the same value.
        text = sign + plain(coef, exp)
    return text, value


def plain(coef, exp):
    if exp >= 0:
        return coef + "0" * exp
    whole = len(coef) + exp
    if whole > 0:
        return coef[:whole] + "." + coef[whole:]
    return "0." + "0" * (-whole) + coef


def strip_fraction_zeros(r):
    sign, digits, exp = r.as_tuple()
    digits = list(digits)
    while exp < 0 and len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    return Decimal((sign, tuple(digits), exp))


def add_expect(a, b):
    if a.is_zero() or b.is_zero():
        x, z = (b, a) if a.is_zero() else (a, b)
        if x.is_zero():
            return "0"
        xs, xd, xe = x.as_tuple()
        digits = len("".join(map(str, xd)).lstrip("0"))
        ze = z.as_tuple()[2]
        if ze < xe and digits + (xe - ze) <= 32:
            x = x.quantize(Decimal((0, (1,), ze)), context=WIDE)
        return ours_text(x)
    return ours_text(CTX.add(a, b))


def main():
    rng = random.Random(20241230)
    out = sys.stdout
    ops = ["add", "sub", "mul", "div", "idiv", "rem", "cmp"]
    for _ in range(450):
        for op in ops:
            at, a = operand(rng)
            bt, b = operand(rng)
            if op in ("div", "idiv", "rem") and b.is_zero():
                continue
            if op == "add":
                exp = add_expect(a, b)
            elif op == "sub":
                exp = add_expect(a, b.copy_negate())
            elif op == "mul":
                exp = ours_text(CTX.multiply(a, b))
            elif op == "div":
                exp = ours_text(CTX.divide(a, b))
            elif op == "idiv":
                q = WIDE.divide_int(a, b)
                exp = ours_text(CTX.plus(q))
            elif op == "rem":
                r = WIDE.remainder(a.copy_abs(), b.copy_abs())
                if a.is_signed() != b.is_signed():
                    r = r.copy_negate()
                r = strip_fraction_zeros(r)
                exp = ours_text(r)
            else:
                c = a.compare(b)
                exp = str(int(c))
            out.write(f"{op}\t{at}\t{bt}\t{exp}\n")
    # Powers: small bases, exponents whose exact positive power fits.
    for _ in range(400):
        at, a = operand(rng, small=True)
        if a.is_zero():
            continue
        n = rng.randint(-9, 12)
        p = WIDE.power(a, abs(n))
        if len(p.as_tuple()[1]) > 32:
            continue
        exp = ours_text(CTX.divide(Decimal(1), p) if n < 0 else p)
        out.write(f"pow\t{at}\t{n}\t{exp}\n")


if __name__ == "__main__":
    main()
