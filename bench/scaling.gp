# SPDX-License-Identifier: MIT
# The scaling series of bench/run: temporary-name cost against the number of
# files in the folder, and small-request throughput against threads.
# gnuplot -e "folder='RESULTS'" scaling.gp  ->  RESULTS/scaling.png
set terminal pngcairo size 1500,480 font ",10"
set output folder.'/scaling.png'
set datafile missing 'nan'
set key top left
set grid
set multiplot layout 1,3

set title 'One temporary name (GetTempFileNameA)'
set key center right
set xlabel 'QRX files already in the folder'
set ylabel 'microseconds'
set yrange [0:*]
set xtics ('0' 0, '10,000' 10000, '100,000' 100000)
plot folder.'/tempname.dat' using 1:2 with linespoints title 'temp name, disk', \
     '' using 1:4 with linespoints dashtype 2 title 'bare create, disk', \
     '' using 1:3 with linespoints title 'temp name, tmpfs', \
     '' using 1:5 with linespoints dashtype 2 title 'bare create, tmpfs'

set key top left
set xlabel 'threads'
set ylabel 'requests per second'
set xtics (1, 2, 4, 8)
do for [place = 0:1] {
    set title sprintf('4 KiB requests on %s', place == 0 ? 'disk' : 'tmpfs')
    base = 2 + 4 * place
    plot folder.'/throughput.dat' using 1:base with linespoints title 'request, a folder each', \
         '' using 1:base+1 with linespoints title 'bare calls, a folder each', \
         '' using 1:base+2 with linespoints title 'request, one folder', \
         '' using 1:base+3 with linespoints title 'bare calls, one folder'
}
unset multiplot
