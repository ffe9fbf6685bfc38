-- The companies of the demo installation.
INSERT INTO KVTMB (MB001, MB002, MB003, MB004, MB005, MB006, MB007, MB008, MB009) VALUES
  ('01', '华东精密制造有限公司', 'CO01', '华东精密', '上海市松江区工业区新格路 88 号', '021-57740001', 'CNY', '2002-09-01 00:00:00', 'Y'),
  ('02', '南方电子科技股份有限公司', 'CO02', '南方电子', '广东省东莞市长安镇振安路 18 号', '0769-85330002', 'CNY', '2003-04-15 00:00:00', 'Y'),
  ('03', 'Pacific Logistics Ltd.', 'CO03', '太平洋物流', '12 Harbour Road, Wan Chai, Hong Kong', '852-25110003', 'HKD', '2003-11-20 00:00:00', 'Y');
