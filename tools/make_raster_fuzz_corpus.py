#!/usr/bin/python3
"""Writes the raster fuzzer's seeds into tests/raster_fuzz_corpus/: small valid rasters of the
kinds terrain comes in, each led by the byte that names its kind to the fuzzer (the order of
kFuzzedRasterNames in tests/raster_fuzz_input.h). Run once; the files are committed.

    /usr/bin/python3 tools/make_raster_fuzz_corpus.py [FOLDER]
"""
import io
import os
import sys
import tempfile
import zipfile

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "tests", "raster_fuzz_corpus")
TIF, HGT, ASC, VRT, HGT_ZIP = range(5)


def terrain(height, width):
    y, x = np.mgrid[0:height, 0:width]
    return np.round(300 * np.sin(x * 0.4) * np.cos(y * 0.3) + 50)


def dataset(values, dtype, nodata=None, epsg=32632, transform=(500000, 30, 0, 5200000, 0, -30)):
    height, width = values.shape
    data = gdal.GetDriverByName("MEM").Create("", width, height, 1, dtype)
    data.SetGeoTransform(transform)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    data.SetProjection(srs.ExportToWkt())
    band = data.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(values)
    return data


def bytes_of(data, driver, name, options=()):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, name)
        gdal.GetDriverByName(driver).CreateCopy(path, data, options=list(options))
        with open(path, "rb") as f:
            return f.read()


def seed(name, kind, content):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([kind]) + content)


os.makedirs(OUT, exist_ok=True)
z = terrain(12, 16)
z[3:5, 4:7] = -32768
seed("int16_nodata.tif", TIF, bytes_of(dataset(z, gdal.GDT_Int16, -32768), "GTiff", "a.tif"))
f = terrain(20, 20).astype(np.float32) / 3
f[0, :] = np.nan
seed("float32_nan_tiled_deflate.tif", TIF,
     bytes_of(dataset(f, gdal.GDT_Float32), "GTiff", "a.tif",
              ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "PREDICTOR=3"]))
m = dataset(terrain(9, 11) + 1000, gdal.GDT_UInt16)
m.CreateMaskBand(gdal.GMF_PER_DATASET)
m.GetRasterBand(1).GetMaskBand().WriteArray(np.tile([0, 255, 255], (9, 4))[:, :11].astype(np.uint8))
gdal.SetConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES")
seed("uint16_mask.tif", TIF, bytes_of(m, "GTiff", "a.tif"))
s = dataset(terrain(8, 8), gdal.GDT_Int16, -9999)
s.GetRasterBand(1).SetScale(0.5)
s.GetRasterBand(1).SetOffset(-10)
seed("int16_scale_offset.tif", TIF, bytes_of(s, "GTiff", "a.tif"))
seed("grid.asc", ASC, bytes_of(dataset(terrain(7, 9) / 4, gdal.GDT_Float32, -9999), "AAIGrid",
                               "a.asc"))
tile = np.full((1201, 1201), 100, np.int16)
tile[:40, :40] = terrain(40, 40)
tile[5, 5] = -32768
hgt = bytes_of(dataset(tile, gdal.GDT_Int16, -32768, 4326,
                       (-0.5 / 1200, 1 / 1200, 0, 1 + 0.5 / 1200, 0, -1 / 1200)),
               "SRTMHGT", "N00E000.hgt")
packed = io.BytesIO()
with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr("N00E000.hgt", hgt)
seed("N00E000.hgt.zip", HGT_ZIP, packed.getvalue())
seed("refused_source_missing.vrt", VRT, b"""<VRTDataset rasterXSize="8" rasterYSize="6">
  <SRS>EPSG:32632</SRS>
  <GeoTransform>500000, 30, 0, 5200000, 0, -30</GeoTransform>
  <VRTRasterBand dataType="Int16" band="1">
    <NoDataValue>-32768</NoDataValue>
    <SimpleSource>
      <SourceFilename relativeToVRT="1">map.tif</SourceFilename>
      <SourceBand>1</SourceBand>
      <SrcRect xOff="0" yOff="0" xSize="8" ySize="6"/>
      <DstRect xOff="0" yOff="0" xSize="8" ySize="6"/>
    </SimpleSource>
  </VRTRasterBand>
</VRTDataset>
""")
# Its own bytes as a raw band: a VRT that needs no other file.
seed("raw_self.vrt", VRT, b"""<VRTDataset rasterXSize="8" rasterYSize="4">
  <VRTRasterBand dataType="Byte" band="1" subClass="VRTRawRasterBand">
    <SourceFilename relativetoVRT="1">map.vrt</SourceFilename>
    <ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>8</LineOffset>
  </VRTRasterBand>
</VRTDataset>
""")
