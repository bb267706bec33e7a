#!/usr/bin/python3
"""The plain centroid path in Python and OpenCV, single-threaded, to time the C++ detector against side by side.

usage: centroid_reference.py card OUT.avi [--frames N] [--width W] [--height H]
           writes a white card under the range light with sensor noise, JPEG ringing and a dozen specks of one to
           three pixels above the spot threshold, a new noise pattern in each frame, no laser (FFV1, lossless)
       centroid_reference.py time CLIP [--runs R]
           per frame: grey, threshold at 200, outer contours, the largest, its centroid when it is a spot; prints
           one JSON line with the frames and the median over the runs of the mean per-frame time (decoding
           excluded), and the shots' frame count

Run both pinned to one core, for example:
    taskset -c 3 bench/centroid_reference.py time clip.avi
    taskset -c 3 out/default/bin/quelzo-analyze --mode auto clip.avi | tail -1   # detect_ms_avg
Needs python3-opencv (Debian), which the tests do not.
"""
import argparse
import json
import statistics
import sys
import time

import cv2
import numpy as np

THRESHOLD = 200
MIN_SPOT_AREA = 10


def write_card(path, frames, width, height):
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"FFV1"), 210.0, (width, height))
    if not writer.isOpened():
        sys.exit(f"centroid_reference.py: cannot write {path}")
    rng = np.random.default_rng(1)
    paper = np.empty((height, width, 3), np.float32)
    paper[:] = (165, 170, 175)  # slightly warm, blue-green-red
    for _ in range(frames):
        noisy = np.clip(paper + rng.normal(0.0, 4.0, paper.shape), 0, 255).astype(np.uint8)
        _, jpeg = cv2.imencode(".jpg", noisy, [cv2.IMWRITE_JPEG_QUALITY, 80])
        frame = cv2.imdecode(jpeg, cv2.IMREAD_COLOR)
        for s in range(12):
            x, y = 37 + (53 * s) % (width - 80), 29 + (31 * s) % (height - 60)
            frame[y:y + 1 + (s // 3) % 2, x:x + 1 + s % 3] = 235
        writer.write(frame)
    writer.release()


def centroid(frame):
    grey = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    _, mask = cv2.threshold(grey, THRESHOLD, 255, cv2.THRESH_BINARY)
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    if not contours:
        return None
    largest = max(contours, key=cv2.contourArea)
    if cv2.contourArea(largest) < MIN_SPOT_AREA:
        return None
    m = cv2.moments(largest)
    return (m["m10"] / m["m00"], m["m01"] / m["m00"]) if m["m00"] else None


def time_clip(path, runs):
    capture = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    if not frames:
        sys.exit(f"centroid_reference.py: no frames in {path}")
    means = []
    spots = 0
    for _ in range(runs):
        spent = 0.0
        spots = 0
        for frame in frames:
            start = time.perf_counter()
            found = centroid(frame)
            spent += time.perf_counter() - start
            spots += found is not None
        means.append(spent / len(frames) * 1000.0)
    print(json.dumps({"frames": len(frames), "frames_with_spot": spots, "detect_ms_avg": round(statistics.median(means), 4),
                      "runs": runs}))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    card = sub.add_parser("card")
    card.add_argument("out")
    card.add_argument("--frames", type=int, default=630)
    card.add_argument("--width", type=int, default=640)
    card.add_argument("--height", type=int, default=360)
    timing = sub.add_parser("time")
    timing.add_argument("clip")
    timing.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    cv2.setNumThreads(0)
    if args.command == "card":
        write_card(args.out, args.frames, args.width, args.height)
    else:
        time_clip(args.clip, args.runs)


if __name__ == "__main__":
    main()
