"""The job done with pySerial: exclusive open at 115200 8N1, one-second
wait, write the first byte, flush (drain), close.

usage: pyserial_send.py DEVICE DATA
"""
import sys
import time

import serial


def main() -> None:
    line = serial.Serial(sys.argv[1], 115200, bytesize=serial.EIGHTBITS,
                         parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE,
                         xonxoff=False, rtscts=False, exclusive=True)
    time.sleep(1)
    line.write(sys.argv[2].encode()[:1])
    line.flush()
    line.close()


if __name__ == "__main__":
    main()
