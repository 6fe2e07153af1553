"""Writes a small workbook with openpyxl, a writer independent of the one the
other fixtures use: python3 write_with_openpyxl.py OUT.xlsx"""
import sys

import openpyxl

wb = openpyxl.Workbook()
first = wb.active
first.title = "first"
first["A1"] = "not this sheet"

data = wb.create_sheet("data")
data["B2"] = "vlid"
data["C2"] = 1.5
data["D2"] = True
data["B3"] = "0x0001"
data["C3"] = "=1+2"  # openpyxl saves formulas without a cached result
data["D3"] = -7
data["E4"] = "01 02 0A"
data["B4"] = 12345678901
wb.active = 1
wb.save(sys.argv[1])
