#!/usr/bin/python3
# Numbers for the shell's normalisation, from python3-phonenumbers: for a few
# dial locations, example numbers dialled as the user writes them (national
# form with the trunk prefix, the international prefix, the "+" form) and
# what python3-phonenumbers makes of that text in the region (E.164).
#   "CASE region cc ntp itp<TAB>input<TAB>expected"
import phonenumbers
from phonenumbers import PhoneNumberFormat, PhoneNumberType

LOCATIONS = [
    ("DE", "49", "0", "00"), ("FR", "33", "0", "00"), ("GB", "44", "0", "00"),
    ("AT", "43", "0", "00"), ("CH", "41", "0", "00"), ("NL", "31", "0", "00"),
    ("US", "1", "1", "011"), ("AU", "61", "0", "0011"), ("JP", "81", "0", "010"),
    ("IT", "39", "0", "00"),
]

for region, cc, ntp, itp in LOCATIONS:
    for kind in (PhoneNumberType.FIXED_LINE, PhoneNumberType.MOBILE, PhoneNumberType.TOLL_FREE):
        n = phonenumbers.example_number_for_type(region, kind)
        if n is None:
            continue
        e164 = phonenumbers.format_number(n, PhoneNumberFormat.E164)
        nsn = e164[len(cc) + 1:]
        national = phonenumbers.format_number(n, PhoneNumberFormat.NATIONAL)
        digits = "".join(ch for ch in national if ch.isdigit())
        inputs = []
        if region == "IT":
            # Italian numbers keep their zero: only those that begin with it
            # are dialled in the national form.
            if nsn.startswith("0"):
                inputs.append(national)
        elif digits == ntp + nsn:
            inputs.append(national)
        elif digits == nsn:
            inputs.append(ntp + " " + national)
        intl = phonenumbers.format_number(n, PhoneNumberFormat.INTERNATIONAL)
        inputs.append(itp + " " + intl[1:])
        inputs.append(intl)
        for text in inputs:
            expected = phonenumbers.format_number(phonenumbers.parse(text, region), PhoneNumberFormat.E164)
            print("CASE %s %s %s %s\t%s\t%s" % (region, cc, ntp, itp, text, expected))
